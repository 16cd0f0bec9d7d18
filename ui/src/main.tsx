import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { get, isAdmin, isSuperAdmin, post, setSignedOutListener, type User } from "./api";
import { lang, onLang, setLang, t } from "./i18n";
import { roleLabel } from "./format";
import { Login } from "./screens/Login";
import { Dashboard } from "./screens/Dashboard";
import { Nodes } from "./screens/Nodes";
import { Rules } from "./screens/rules/Rules";
import { Diagnosis } from "./screens/Diagnosis";
import { Users } from "./screens/Users";
import { Audit } from "./screens/Audit";
import { Account, ChangePassword } from "./screens/Account";
import { Alerts } from "./screens/Alerts";
import "./styles.css";

interface Route {
  path: string;
  title: string;
  admin?: boolean;
  superAdmin?: boolean;
}

const ROUTES: Route[] = [
  { path: "dashboard", title: "概览" },
  { path: "nodes", title: "节点" },
  { path: "rules", title: "规则" },
  { path: "diagnosis", title: "诊断" },
  { path: "users", title: "用户", admin: true },
  { path: "audit", title: "审计", admin: true },
  { path: "alerts", title: "告警", superAdmin: true },
  { path: "account", title: "账户" },
];

function currentPath(): string {
  return location.hash.replace(/^#\/?/, "").split("?")[0] || "dashboard";
}

function useHashPath(): string {
  const [path, setPath] = useState(currentPath());
  useEffect(() => {
    const on = () => setPath(currentPath());
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return path;
}

function LangSwitch() {
  const other = lang() === "en" ? "zh" : "en";
  return (
    <button type="button" class="lang" data-testid="lang-switch" onClick={() => setLang(other)}>
      {other === "en" ? "English" : "中文"}
    </button>
  );
}

function App() {
  const [, setTick] = useState(0);
  const [user, setUser] = useState<User | null | undefined>(undefined);
  const [version, setVersion] = useState("");
  const path = useHashPath();

  useEffect(() => onLang(() => setTick((n) => n + 1)), []);
  useEffect(() => {
    setSignedOutListener(() => setUser(null));
    get<{ user: User; version: string }>("api/me")
      .then((r) => {
        setUser(r.user);
        setVersion(r.version);
      })
      .catch(() => setUser(null));
  }, []);

  if (user === undefined) return <p class="muted center">{t("加载中…")}</p>;
  if (user === null) {
    return (
      <Login
        langSwitch={<LangSwitch />}
        onSignedIn={(u, v) => {
          setUser(u);
          setVersion(v);
        }}
      />
    );
  }
  if (user.must_change) {
    return (
      <main class="single">
        <div class="topright">
          <LangSwitch />
        </div>
        <section class="card narrow">
          <h2>{t("请先修改初始密码")}</h2>
          <ChangePassword onChanged={() => setUser({ ...user, must_change: false })} />
        </section>
      </main>
    );
  }

  const allowed = ROUTES.filter((r) => (!r.admin || isAdmin(user)) && (!r.superAdmin || isSuperAdmin(user)));
  const route = allowed.find((r) => r.path === path) ?? allowed[0];
  const logout = async () => {
    try {
      await post("api/auth/logout");
    } catch {
      /* already signed out */
    }
    setUser(null);
  };

  let screen;
  switch (route.path) {
    case "nodes":
      screen = <Nodes user={user} />;
      break;
    case "rules":
      screen = <Rules user={user} />;
      break;
    case "diagnosis":
      screen = <Diagnosis user={user} />;
      break;
    case "users":
      screen = <Users user={user} />;
      break;
    case "audit":
      screen = <Audit />;
      break;
    case "alerts":
      screen = <Alerts />;
      break;
    case "account":
      screen = <Account user={user} onUser={setUser} />;
      break;
    default:
      screen = <Dashboard />;
  }

  return (
    <div class="shell">
      <nav class="side">
        <div class="brand">FerryMesh</div>
        <ul>
          {allowed.map((r) => (
            <li key={r.path}>
              <a href={`#/${r.path}`} class={r === route ? "active" : ""} data-nav={r.path}>
                {t(r.title)}
              </a>
            </li>
          ))}
        </ul>
        <div class="side-foot muted">
          {t("版本")} {version}
        </div>
      </nav>
      <div class="main">
        <header class="top">
          <h1>{t(route.title)}</h1>
          <div class="top-actions">
            <span class="muted" data-testid="whoami">
              {user.username} · {roleLabel(user.role)}
            </span>
            <LangSwitch />
            <button type="button" onClick={logout}>
              {t("退出")}
            </button>
          </div>
        </header>
        <main key={route.path}>{screen}</main>
      </div>
    </div>
  );
}

document.documentElement.lang = lang() === "en" ? "en" : "zh-CN";
render(<App />, document.getElementById("app")!);
