import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError } from "../api";
import { serverText, t } from "../i18n";

// An error or notice line; server messages are translated when fixed.
export function Msg({ error, ok }: { error?: unknown; ok?: string }) {
  if (ok) return <p class="msg ok" role="status">{ok}</p>;
  if (!error) return null;
  const text = error instanceof ApiError || error instanceof Error ? error.message : String(error);
  return (
    <p class="msg error" role="alert">
      {serverText(text)}
    </p>
  );
}

export function Modal({
  title,
  onClose,
  children,
}: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => d?.close();
  }, []);
  return (
    <dialog ref={ref} class="modal" onCancel={onClose} aria-label={title}>
      <header>
        <h3>{title}</h3>
        <button type="button" class="plain" onClick={onClose} aria-label={t("关闭")}>
          ×
        </button>
      </header>
      {children}
    </dialog>
  );
}

// A horizontal bar whose width is set through the CSSOM (no style attribute).
export function Bar({ value, label }: { value: number; label?: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.style.width = `${Math.max(0, Math.min(100, value)).toFixed(1)}%`;
  }, [value]);
  const level = value >= 90 ? "crit" : value >= 75 ? "warn" : "ok";
  return (
    <span class="bar" title={label ?? `${value.toFixed(0)}%`}>
      <span ref={ref} class={`fill ${level}`} />
      <span class="bar-text">{label ?? `${value.toFixed(0)}%`}</span>
    </span>
  );
}

// Copies text with the clipboard API where the page is secure; elsewhere the
// text is selected so the user can copy it by hand.
export function CopyBox({ text, label }: { text: string; label: string }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const [note, setNote] = useState("");
  const copy = async () => {
    if (window.isSecureContext && navigator.clipboard) {
      try {
        await navigator.clipboard.writeText(text);
        setNote(t("已复制"));
        return;
      } catch {
        /* fall through to selection */
      }
    }
    ref.current?.focus();
    ref.current?.select();
    setNote(t("请手动复制（已选中）"));
  };
  return (
    <div class="copybox">
      <label>
        {label}
        <textarea ref={ref} readOnly rows={3} value={text} data-testid="copy-text" />
      </label>
      <button type="button" onClick={copy}>
        {t("复制")}
      </button>
      {note && <span class="note">{note}</span>}
    </div>
  );
}

// A finding's fix: the command on one line with a button that copies it
// (or selects it where the clipboard API is not available).
export function FixLine({ fix }: { fix: string }) {
  const ref = useRef<HTMLElement>(null);
  const [note, setNote] = useState("");
  const copy = async () => {
    if (window.isSecureContext && navigator.clipboard) {
      try {
        await navigator.clipboard.writeText(fix);
        setNote(t("已复制"));
        return;
      } catch {
        /* fall through to selection */
      }
    }
    const sel = window.getSelection();
    if (ref.current && sel) {
      const range = document.createRange();
      range.selectNodeContents(ref.current);
      sel.removeAllRanges();
      sel.addRange(range);
    }
    setNote(t("请手动复制（已选中）"));
  };
  return (
    <div class="fix" data-testid="finding-fix">
      <span class="muted">{t("修复")}: </span>
      <code ref={ref}>{fix}</code>
      <button type="button" onClick={copy} data-testid="copy-fix">
        {t("复制")}
      </button>
      {note && <span class="note">{note}</span>}
    </div>
  );
}

export function Loading() {
  return <p class="muted">{t("加载中…")}</p>;
}

// Runs load now, on every change of deps, and every interval ms while the
// page is visible (paused when the tab is hidden, refreshed on return).
export function usePoll(load: () => void, intervalMs: number, deps: unknown[] = []) {
  useEffect(() => {
    load();
    let timer: number | undefined;
    const start = () => {
      stop();
      timer = window.setInterval(() => {
        if (!document.hidden) load();
      }, intervalMs);
    };
    const stop = () => {
      if (timer !== undefined) window.clearInterval(timer);
      timer = undefined;
    };
    const vis = () => {
      if (document.hidden) stop();
      else {
        load();
        start();
      }
    };
    start();
    document.addEventListener("visibilitychange", vis);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", vis);
    };
  }, deps);
}
