import { useState } from "preact/hooks";
import { del, type Rule } from "../../api";
import { t } from "../../i18n";
import { Modal, Msg } from "../../components/ui";

// Asks before deleting a rule; a refusal stays in the dialog.
export function DeleteRule({ rule, onDone }: { rule: Rule; onDone: (deleted: boolean) => void }) {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    setError(null);
    try {
      await del(`api/rules/${encodeURIComponent(rule.id)}`);
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={t("删除规则")} onClose={() => onDone(false)}>
      <p class="warnline">{t("删除规则 {name}？", { name: rule.name })}</p>
      <Msg error={error} />
      <div class="row">
        <button type="button" class="danger" disabled={busy} onClick={go}>
          {t("删除")}
        </button>
        <button type="button" onClick={() => onDone(false)}>
          {t("取消")}
        </button>
      </div>
    </Modal>
  );
}
