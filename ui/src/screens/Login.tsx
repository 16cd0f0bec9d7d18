import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ApiError, post, type User } from "../api";
import { t } from "../i18n";
import { Msg } from "../components/ui";

const LOCK_PREFIX = "login locked until ";

export function Login({
  onSignedIn,
  langSwitch,
}: {
  onSignedIn: (u: User, version: string) => void;
  langSwitch: ComponentChildren;
}) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [lockedUntil, setLockedUntil] = useState(0);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    if (lockedUntil <= Date.now()) return;
    const id = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(id);
  }, [lockedUntil]);

  const left = Math.max(0, Math.ceil((lockedUntil - now) / 1000));

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const r = await post<{ user: User; version: string }>("api/auth/login", {
        username,
        password,
        totp_code: code.trim(),
      });
      onSignedIn(r.user, r.version);
    } catch (err) {
      if (err instanceof ApiError && err.status === 429 && err.message.startsWith(LOCK_PREFIX)) {
        const until = Date.parse(err.message.slice(LOCK_PREFIX.length));
        setLockedUntil(isFinite(until) ? until : Date.now() + 30000);
        setNow(Date.now());
        setError(null);
      } else {
        setError(err);
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="single">
      <div class="topright">{langSwitch}</div>
      <form class="card narrow login" onSubmit={submit}>
        <h2>{t("登录 FerryMesh")}</h2>
        <p class="muted">{t("端口转发控制面板")}</p>
        <label>
          {t("用户名")}
          <input name="username" autocomplete="username" required value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          {t("密码")}
          <input
            name="password"
            type="password"
            autocomplete="current-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <label>
          {t("两步验证码（可选）")}
          <input
            name="totp_code"
            inputMode="numeric"
            autocomplete="one-time-code"
            maxLength={6}
            value={code}
            onInput={(e) => setCode(e.currentTarget.value)}
          />
        </label>
        {left > 0 && (
          <p class="msg error" role="alert" data-testid="lock">
            {t("尝试次数过多，登录已锁定，{s} 秒后可重试", { s: left })}
          </p>
        )}
        <Msg error={error} />
        <button type="submit" class="primary" disabled={busy || left > 0}>
          {busy ? t("登录中…") : t("登录")}
        </button>
      </form>
    </main>
  );
}
