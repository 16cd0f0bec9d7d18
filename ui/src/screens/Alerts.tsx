import { useEffect, useState } from "preact/hooks";
import { get, post, put, type AlertSettings, type AlertSettingsUpdate, type AlertTestReply } from "../api";
import { t } from "../i18n";
import { Loading, Msg } from "../components/ui";

// Alert channels (super administrators only): a webhook signed with a shared
// secret and a Telegram bot. Stored secrets are never sent back: the panel
// answers with a mask, the inputs start empty, and an empty input keeps the
// stored secret.
export function Alerts() {
  const [saved, setSaved] = useState<AlertSettings | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);

  useEffect(() => {
    get<{ item: AlertSettings }>("api/settings/alerts")
      .then((r) => setSaved(r.item))
      .catch(setLoadError);
  }, []);

  if (!saved) return loadError ? <Msg error={loadError} /> : <Loading />;
  return (
    <div class="stack">
      <AlertForm saved={saved} onSaved={setSaved} />
      <AlertTest />
    </div>
  );
}

// A stored secret: its mask and a way to remove it, or a note that none is set.
function SecretState({
  set,
  mask,
  clear,
  onClear,
  testid,
}: {
  set: boolean;
  mask: string;
  clear: boolean;
  onClear: (v: boolean) => void;
  testid: string;
}) {
  if (!set)
    return (
      <span class="secret-state muted small" data-testid={testid}>
        {t("未设置")}
      </span>
    );
  return (
    <span class="secret-state small">
      <span data-testid={testid}>
        {t("已保存")} <code>{mask}</code>
      </span>
      <label class="inline check">
        <input type="checkbox" checked={clear} onChange={(e) => onClear(e.currentTarget.checked)} />
        {t("清除")}
      </label>
    </span>
  );
}

function AlertForm({ saved, onSaved }: { saved: AlertSettings; onSaved: (s: AlertSettings) => void }) {
  const [form, setForm] = useState<AlertSettingsUpdate>(() => fromSaved(saved));
  const [error, setError] = useState<unknown>(null);
  const [ok, setOk] = useState("");
  const [busy, setBusy] = useState(false);
  const set = <K extends keyof AlertSettingsUpdate>(k: K, v: AlertSettingsUpdate[K]) => {
    setOk("");
    setForm((f) => ({ ...f, [k]: v }));
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setOk("");
    try {
      const r = await put<{ item: AlertSettings }>("api/settings/alerts", {
        ...form,
        webhook_url: form.webhook_url.trim(),
        telegram_chat_id: form.telegram_chat_id.trim(),
        telegram_api_base: form.telegram_api_base.trim(),
      });
      onSaved(r.item);
      setForm(fromSaved(r.item));
      setOk(t("告警设置已保存"));
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="stack" onSubmit={submit} noValidate data-testid="alert-form">
      <section class="card narrow">
        <h2>Webhook</h2>
        <label class="inline">
          <input type="checkbox" name="webhook_enabled" checked={form.webhook_enabled} onChange={(e) => set("webhook_enabled", e.currentTarget.checked)} />
          {t("启用 Webhook")}
        </label>
        <label>
          {t("URL")} <span class="muted small">{t("http 或 https；不跟随重定向")}</span>
          <input name="webhook_url" type="url" placeholder="https://example.com/hook" value={form.webhook_url} onInput={(e) => set("webhook_url", e.currentTarget.value)} />
        </label>
        <label>
          {t("签名密钥")} <span class="muted small">{t("用于 X-FerryMesh-Signature（HMAC-SHA256）；留空保持不变")}</span>
          <input
            name="webhook_secret"
            type="password"
            autocomplete="new-password"
            value={form.webhook_secret}
            disabled={form.clear_webhook_secret}
            onInput={(e) => set("webhook_secret", e.currentTarget.value)}
          />
        </label>
        <SecretState
          set={saved.webhook_secret_set}
          mask={saved.webhook_secret}
          clear={form.clear_webhook_secret}
          onClear={(v) => set("clear_webhook_secret", v)}
          testid="webhook-secret-state"
        />
      </section>
      <section class="card narrow">
        <h2>Telegram</h2>
        <label class="inline">
          <input type="checkbox" name="telegram_enabled" checked={form.telegram_enabled} onChange={(e) => set("telegram_enabled", e.currentTarget.checked)} />
          {t("启用 Telegram")}
        </label>
        <label>
          {t("Bot Token")} <span class="muted small">{t("留空保持不变")}</span>
          <input
            name="telegram_bot_token"
            type="password"
            autocomplete="new-password"
            placeholder="123456789:ABC…"
            value={form.telegram_bot_token}
            disabled={form.clear_telegram_bot_token}
            onInput={(e) => set("telegram_bot_token", e.currentTarget.value)}
          />
        </label>
        <SecretState
          set={saved.telegram_bot_token_set}
          mask={saved.telegram_bot_token}
          clear={form.clear_telegram_bot_token}
          onClear={(v) => set("clear_telegram_bot_token", v)}
          testid="telegram-token-state"
        />
        <label>
          {t("Chat ID")} <span class="muted small">{t("数字 ID 或 @频道名")}</span>
          <input name="telegram_chat_id" value={form.telegram_chat_id} onInput={(e) => set("telegram_chat_id", e.currentTarget.value)} />
        </label>
        <label>
          {t("API 地址")} <span class="muted small">{t("留空使用 https://api.telegram.org")}</span>
          <input name="telegram_api_base" type="url" placeholder="https://api.telegram.org" value={form.telegram_api_base} onInput={(e) => set("telegram_api_base", e.currentTarget.value)} />
        </label>
      </section>
      <div class="narrow">
        <Msg error={error} ok={ok} />
        <button type="submit" class="primary" disabled={busy}>
          {t("保存")}
        </button>
      </div>
    </form>
  );
}

// The form starts from the saved settings with the secret inputs empty.
function fromSaved(s: AlertSettings): AlertSettingsUpdate {
  return {
    webhook_enabled: s.webhook_enabled,
    webhook_url: s.webhook_url,
    webhook_secret: "",
    clear_webhook_secret: false,
    telegram_enabled: s.telegram_enabled,
    telegram_bot_token: "",
    clear_telegram_bot_token: false,
    telegram_chat_id: s.telegram_chat_id,
    telegram_api_base: s.telegram_api_base,
  };
}

function AlertTest() {
  const [reply, setReply] = useState<AlertTestReply | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const send = async () => {
    setBusy(true);
    setError(null);
    setReply(null);
    try {
      setReply(await post<AlertTestReply>("api/settings/alerts/test"));
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="card narrow" data-testid="alert-test">
      <h2>{t("发送测试消息")}</h2>
      <p class="muted small">{t("使用已保存的设置，向每个已启用的通道发送一条测试消息（最多等待 10 秒）。")}</p>
      <button type="button" data-testid="send-test" disabled={busy} onClick={send}>
        {busy ? t("发送中…") : t("发送测试")}
      </button>
      <Msg error={error} />
      {reply && (
        <ul class="results" data-testid="test-results">
          {reply.results.map((r) => (
            <li key={r.channel} class={r.ok ? "ok" : "errtext"}>
              <strong>{r.channel === "telegram" ? "Telegram" : r.channel === "webhook" ? "Webhook" : r.channel}</strong>
              {": "}
              {r.ok ? t("发送成功") : t("发送失败")}
              {r.status > 0 && ` (HTTP ${r.status})`}
              {r.error && ` — ${r.error}`}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
