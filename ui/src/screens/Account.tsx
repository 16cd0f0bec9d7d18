import { useState } from "preact/hooks";
import { post, type User } from "../api";
import { t } from "../i18n";
import { roleLabel } from "../format";
import { Msg } from "../components/ui";
import { QR } from "../components/QR";
import { Tokens } from "./Tokens";

export function ChangePassword({ onChanged }: { onChanged: () => void }) {
  const [oldPw, setOldPw] = useState("");
  const [newPw, setNewPw] = useState("");
  const [again, setAgain] = useState("");
  const [error, setError] = useState<unknown>(null);
  const [ok, setOk] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    setOk("");
    if (newPw.trim().length < 10) return setError(t("新密码至少 10 个字符"));
    if (newPw !== again) return setError(t("两次输入的新密码不一致"));
    setError(null);
    try {
      await post("api/account/password", { old_password: oldPw, new_password: newPw });
      setOldPw("");
      setNewPw("");
      setAgain("");
      setOk(t("密码已修改"));
      onChanged();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <form onSubmit={submit} data-testid="change-password">
      <label>
        {t("当前密码")}
        <input name="old_password" type="password" autocomplete="current-password" value={oldPw} onInput={(e) => setOldPw(e.currentTarget.value)} />
      </label>
      <label>
        {t("新密码")}
        <input name="new_password" type="password" autocomplete="new-password" value={newPw} onInput={(e) => setNewPw(e.currentTarget.value)} />
      </label>
      <label>
        {t("确认新密码")}
        <input name="new_password_again" type="password" autocomplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
      </label>
      <Msg error={error} ok={ok} />
      <button type="submit" class="primary">
        {t("修改密码")}
      </button>
    </form>
  );
}

export function Account({ user, onUser }: { user: User; onUser: (u: User) => void }) {
  return (
    <div class="stack">
      <section class="card narrow">
        <p>
          {t("当前用户")}: <strong>{user.username}</strong> · {roleLabel(user.role)}
        </p>
      </section>
      <section class="card narrow">
        <h2>{t("两步验证")}</h2>
        <TOTP user={user} onUser={onUser} />
      </section>
      <section class="card narrow">
        <h2>{t("修改密码")}</h2>
        <ChangePassword onChanged={() => {}} />
      </section>
      <section class="card">
        <h2>{t("API Token")}</h2>
        <Tokens />
      </section>
    </div>
  );
}

function TOTP({ user, onUser }: { user: User; onUser: (u: User) => void }) {
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [pending, setPending] = useState<{ secret: string; uri: string } | null>(null);
  const [error, setError] = useState<unknown>(null);

  const run = async (fn: () => Promise<void>) => {
    setError(null);
    try {
      await fn();
    } catch (err) {
      setError(err);
    }
  };
  const setup = (e: Event) => {
    e.preventDefault();
    run(async () => {
      setPending(await post<{ secret: string; uri: string }>("api/account/totp/setup", { password }));
      setCode("");
    });
  };
  const enable = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const r = await post<{ user: User }>("api/account/totp/enable", { secret: pending!.secret, code: code.trim() });
      setPending(null);
      setPassword("");
      setCode("");
      onUser(r.user);
    });
  };
  const disable = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const r = await post<{ user: User }>("api/account/totp/disable", { password, code: code.trim() });
      setPassword("");
      setCode("");
      onUser(r.user);
    });
  };

  return (
    <div class="stack" data-testid="totp">
      <p class={user.totp_enabled ? "ok" : "muted"}>{user.totp_enabled ? t("两步验证已启用") : t("两步验证未启用")}</p>
      {pending ? (
        <form onSubmit={enable}>
          <p>{t("用身份验证器扫描二维码，或手动输入密钥：")}</p>
          <QR text={pending.uri} />
          <p>
            <code data-testid="totp-secret">{pending.secret}</code>
          </p>
          <label>
            {t("验证码")}
            <input name="code" inputMode="numeric" maxLength={6} value={code} onInput={(e) => setCode(e.currentTarget.value)} />
          </label>
          <button type="submit" class="primary">
            {t("启用两步验证")}
          </button>
        </form>
      ) : (
        <form onSubmit={user.totp_enabled ? disable : setup}>
          <label>
            {t("密码")}
            <input name="password" type="password" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </label>
          {user.totp_enabled && (
            <label>
              {t("验证码")}
              <input name="code" inputMode="numeric" maxLength={6} value={code} onInput={(e) => setCode(e.currentTarget.value)} />
            </label>
          )}
          <div class="row">
            <button type="submit" class={user.totp_enabled ? "danger" : "primary"}>
              {user.totp_enabled ? t("停用两步验证") : t("生成密钥")}
            </button>
          </div>
        </form>
      )}
      <Msg error={error} />
    </div>
  );
}
