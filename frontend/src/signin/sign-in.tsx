import { type FormEvent, useEffect, useRef, useState } from "react";
import { appService } from "../bridge/appService";
import { failureText } from "../bridge/errors";
import { signInTexts as t } from "../texts";
import { readRememberedUser, rememberUser } from "./remembered-user";
import "./sign-in.css";

export function SignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [username, setUsername] = useState(readRememberedUser);
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const userRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);

  // On arrival the cursor waits where typing starts: the password when the name is remembered.
  // The field may not take focus yet (a fading frame, a field still disabled): try again each frame
  // for a while, unless the person has put the focus somewhere meanwhile.
  useEffect(() => {
    const target = readRememberedUser().trim() !== "" ? passwordRef.current : userRef.current;
    if (!target) return;
    const until = performance.now() + 3000;
    let frame = 0;
    const attempt = () => {
      const active = document.activeElement;
      if (active === target || (active && active !== document.body)) return;
      target.focus({ preventScroll: true });
      if (document.activeElement !== target && performance.now() < until)
        frame = requestAnimationFrame(attempt);
    };
    attempt();
    return () => cancelAnimationFrame(frame);
  }, []);

  async function submit(e: FormEvent<HTMLFormElement>) {
    e.preventDefault();
    if (busy) return;
    setError("");
    const name = username.trim();
    if (name === "" || password === "") {
      setError(t.fieldsRequired);
      return;
    }
    setBusy(true);
    try {
      await appService.login(name, password);
      rememberUser(name);
      setPassword("");
      onSignedIn();
    } catch (err) {
      setError(failureText(err, t.failed));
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
            {t.monogram}
          </span>
          <span className="sign-in__product">{t.product}</span>
        </div>
        <p className="sign-in__eyebrow">{t.eyebrow}</p>
        <h1 id="sign-in-title" className="sign-in__title">
          {t.title}
        </h1>
        <p className="sign-in__subtitle">{t.subtitle}</p>
        <form className="sign-in__form" noValidate onSubmit={submit}>
          <input
            ref={userRef}
            id="username"
            name="username"
            type="text"
            className="sign-in__field"
            placeholder={t.usernamePlaceholder}
            autoComplete="username"
            spellCheck={false}
            aria-label={t.username}
            value={username}
            disabled={busy}
            onChange={(e) => setUsername(e.target.value)}
          />
          <input
            ref={passwordRef}
            id="password"
            name="password"
            type="password"
            className="sign-in__field"
            placeholder={t.passwordPlaceholder}
            autoComplete="current-password"
            aria-label={t.password}
            value={password}
            disabled={busy}
            onChange={(e) => setPassword(e.target.value)}
          />
          {error !== "" ? (
            <p className="sign-in__error" role="alert">
              {error}
            </p>
          ) : null}
          <button type="submit" className="sign-in__submit" disabled={busy} aria-busy={busy || undefined}>
            {busy ? t.submitting : t.submit}
          </button>
          <p className="sign-in__note">{t.note}</p>
        </form>
      </section>
    </main>
  );
}
