import { type FormEvent, useState } from "react";
import { appService } from "../bridge/appService";
import { failureText } from "../bridge/errors";
import { readRememberedUser, rememberUser } from "./remembered-user";
import "./sign-in.css";

export function SignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [username, setUsername] = useState(readRememberedUser);
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent<HTMLFormElement>) {
    e.preventDefault();
    if (busy) return;
    setError("");
    const name = username.trim();
    if (name === "" || password === "") {
      setError("请输入用户名和密码");
      return;
    }
    setBusy(true);
    try {
      await appService.login(name, password);
      rememberUser(name);
      setPassword("");
      onSignedIn();
    } catch (err) {
      setError(failureText(err, "登录失败，请稍后重试"));
    } finally {
      setBusy(false);
    }
  }

  return (
    <main className="sign-in app-page-bg">
      <div className="sign-in__orb sign-in__orb--cyan" aria-hidden="true" />
      <div className="sign-in__orb sign-in__orb--violet" aria-hidden="true" />
      <section className="sign-in__card app-glass" aria-labelledby="sign-in-title">
        <div className="sign-in__glow" aria-hidden="true" />
        <div className="sign-in__brand">
          <span className="sign-in__mark" aria-hidden="true">
            ve
          </span>
          <span className="sign-in__product">Veldrin</span>
        </div>
        <p className="sign-in__eyebrow">Local model relay cockpit</p>
        <h1 id="sign-in-title" className="sign-in__title">
          连接你的本地模型宇宙
        </h1>
        <p className="sign-in__subtitle">登录公网服务端以管理本地模型发布与 relay 连接。</p>
        <form className="sign-in__form" noValidate onSubmit={submit}>
          <input
            id="username"
            name="username"
            type="text"
            className="sign-in__field"
            placeholder="请输入用户名"
            autoComplete="username"
            spellCheck={false}
            aria-label="用户名"
            value={username}
            disabled={busy}
            onChange={(e) => setUsername(e.target.value)}
          />
          <input
            id="password"
            name="password"
            type="password"
            className="sign-in__field"
            placeholder="请输入密码"
            autoComplete="current-password"
            aria-label="密码"
            value={password}
            disabled={busy}
            onChange={(e) => setPassword(e.target.value)}
          />
          {error !== "" ? (
            <p className="sign-in__error" role="alert">
              {error}
            </p>
          ) : null}
          <button type="submit" className="sign-in__submit" disabled={busy}>
            {busy ? "登录中…" : "登录"}
          </button>
          <p className="sign-in__note">仅记住用户名；密码不会保存到本地。</p>
        </form>
      </section>
    </main>
  );
}
