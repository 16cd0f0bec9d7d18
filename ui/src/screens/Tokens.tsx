import { useState } from "preact/hooks";
import { del, get, post, type ApiToken } from "../api";
import { t } from "../i18n";
import { ago, time } from "../format";
import { CopyBox, Loading, Modal, Msg, usePoll } from "../components/ui";
import { Table, usePaging, type Column } from "../components/Table";

const scopeLabel = (s: string) => (s === "write" ? t("读写") : t("只读"));

// The caller's API tokens: a program signs in with one (Authorization:
// Bearer) instead of a password. The secret is shown once, when made.
export function Tokens() {
  const [items, setItems] = useState<ApiToken[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [secret, setSecret] = useState<{ name: string; token: string } | null>(null);
  const [revoking, setRevoking] = useState<ApiToken | null>(null);
  const paging = usePaging();

  const load = () =>
    get<{ items: ApiToken[] | null }>("api/tokens")
      .then((r) => {
        setItems(r.items ?? []);
        setError(null);
      })
      .catch(setError);
  usePoll(load, 60000);

  const columns: Column<ApiToken>[] = [
    { head: t("名称"), cell: (k) => <strong>{k.name}</strong> },
    { head: t("权限"), cell: (k) => <span class={`badge scope-${k.scope}`}>{scopeLabel(k.scope)}</span> },
    { head: t("创建时间"), class: "small", cell: (k) => time(k.created_at) },
    {
      head: t("过期时间"),
      class: "small",
      cell: (k) =>
        !k.expires_at ? (
          t("永不过期")
        ) : (
          <span class={new Date(k.expires_at).getTime() <= Date.now() ? "errtext" : undefined}>{time(k.expires_at)}</span>
        ),
    },
    {
      head: t("最近使用"),
      class: "small",
      cell: (k) => (k.last_used_at ? <span title={time(k.last_used_at)}>{ago(k.last_used_at)}</span> : t("从不")),
    },
    {
      head: t("操作"),
      class: "actions",
      cell: (k) => (
        <button type="button" class="danger" onClick={() => setRevoking(k)}>
          {t("吊销")}
        </button>
      ),
    },
  ];

  return (
    <div class="stack" data-testid="api-tokens">
      <p class="muted small">{t("程序可用 API Token 代替密码访问面板：请求头 Authorization: Bearer <Token>。只读 Token 只能读取。")}</p>
      <CreateToken
        onCreated={(name, token) => {
          setSecret({ name, token });
          load();
        }}
      />
      {secret && (
        <div class="stack tight" data-testid="token-secret">
          <p class="msg warn" role="status">
            {t("请立即复制并妥善保存：此 Token 只显示这一次，关闭后无法再次查看。")}
          </p>
          <CopyBox text={secret.token} label={`${secret.name} · ${t("API Token（只显示一次）：")}`} />
          <div class="row">
            <button type="button" data-testid="token-secret-done" onClick={() => setSecret(null)}>
              {t("我已保存")}
            </button>
          </div>
        </div>
      )}
      <Msg error={error} />
      {items ? (
        <Table
          testid="api-tokens-table"
          columns={columns}
          page={paging.slice(items)}
          paging={paging}
          rowKey={(k) => k.id}
          rowAttrs={(k) => ({ "data-token": k.name })}
          empty={t("还没有 API Token。")}
        />
      ) : (
        !error && <Loading />
      )}
      {revoking && (
        <RevokeToken
          token={revoking}
          onDone={(revoked) => {
            setRevoking(null);
            if (revoked) load();
          }}
        />
      )}
    </div>
  );
}

function CreateToken({ onCreated }: { onCreated: (name: string, token: string) => void }) {
  const [name, setName] = useState("");
  const [scope, setScope] = useState("read");
  const [days, setDays] = useState("90");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const n = days.trim() === "" ? 0 : Number(days);
    if (name.trim() === "") return setError(t("请填写 Token 名称"));
    if (!Number.isInteger(n) || n < 0 || n > 3650) return setError(t("有效天数必须在 1 到 3650 之间，0 表示永不过期"));
    setBusy(true);
    setError(null);
    try {
      const r = await post<{ item: ApiToken; token: string }>("api/tokens", { name: name.trim(), scope, expires_in_days: n });
      onCreated(r.item.name, r.token);
      setName("");
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit} noValidate data-testid="token-create">
      <div class="row wrap end">
        <label>
          {t("名称")}
          <input name="token_name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          {t("权限")}
          <select name="scope" value={scope} onChange={(e) => setScope(e.currentTarget.value)}>
            <option value="read">{t("只读")}</option>
            <option value="write">{t("读写")}</option>
          </select>
        </label>
        <label>
          {t("有效天数")} <span class="muted small">{t("0 表示永不过期")}</span>
          <input name="expires_in_days" inputMode="numeric" value={days} onInput={(e) => setDays(e.currentTarget.value)} />
        </label>
        <button type="submit" class="primary" disabled={busy}>
          {t("创建 Token")}
        </button>
      </div>
      <Msg error={error} />
    </form>
  );
}

function RevokeToken({ token, onDone }: { token: ApiToken; onDone: (revoked: boolean) => void }) {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    setError(null);
    try {
      await del(`api/tokens/${encodeURIComponent(token.id)}`);
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={t("吊销 Token")} onClose={() => onDone(false)}>
      <div class="stack">
        <p class="warnline">{t("吊销 Token {name}？使用它的程序将立即无法访问面板，且无法恢复。", { name: token.name })}</p>
        <Msg error={error} />
        <div class="row">
          <button type="button" class="danger" disabled={busy} onClick={go}>
            {t("吊销")}
          </button>
          <button type="button" onClick={() => onDone(false)}>
            {t("取消")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
