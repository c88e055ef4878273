// The sections that show more than they change: this device, the plan, usage, deleted shelves
// and About.

import { useAccount } from "../account/useAccount";
import { DeletedShelvesList } from "../shelf/AccountShelfDialogs";
import { planShown, usageLine, usagePercent, type PlanShown } from "../../app/settings/panel";
import { LIVE_APP_ORIGIN } from "../../lib/apiHost";
import { openExternal } from "../../lib/boot/externalLinks";
import { versionText } from "../../lib/version";
import { useRead } from "./hooks";

const UNREAD = "Could not be read just now. You may be offline.";

function Retry({ onRetry }: { onRetry: () => void }) {
  return (
    <>
      <p role="alert">{UNREAD}</p>
      <button type="button" className="button" onClick={onRetry}>
        Try again
      </button>
    </>
  );
}

export function DeviceSection({ deviceShelfOpen }: { deviceShelfOpen: boolean }) {
  return (
    <div className="settings-section-body">
      {deviceShelfOpen ? (
        <section className="settings-group" aria-labelledby="settings-room">
          <h3 id="settings-room">This shelf on this device</h3>
          <p>This device cannot tell how much space this shelf takes.</p>
        </section>
      ) : null}
    </div>
  );
}

export function PlanSection() {
  const app = useAccount();
  const [plan, retry] = useRead<PlanShown>(async () => {
    const answer = (await app.readPlan()) as Record<string, unknown>;
    if (answer.status !== "done") return undefined;
    const p = answer.plan as Record<string, unknown>;
    return planShown(p.plan, p.renewal, p.limits);
  });
  if (plan.kind === "loading") return <p role="status">Loading…</p>;
  if (plan.kind === "failed") return <Retry onRetry={retry} />;
  const shown = plan.value;
  return (
    <div className="settings-section-body">
      <h3 className="settings-plan-name">{shown.name}</h3>
      {shown.renewal ? <p>{shown.renewal}</p> : null}
      <ul className="settings-limits">
        {shown.limits.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      <p className="settings-help">Monthly uploads count new files added to the shelves you own and reset each month. Deleting a file does not give uploads back.</p>
      <details className="settings-details">
        <summary>Plan details</summary>
        <p>{shown.moveAllowance}</p>
      </details>
    </div>
  );
}

interface Figures {
  used: number;
  limit: number;
}

function figures(value: unknown): Figures | null {
  const v = value as { used?: unknown; limit?: unknown } | null;
  return v && typeof v.used === "number" && typeof v.limit === "number" ? { used: v.used, limit: v.limit } : null;
}

function Bar({ label, figures: f }: { label: string; figures: Figures }) {
  const percent = Math.round(usagePercent(f.used, f.limit));
  return (
    <div className="settings-usage">
      <div className="settings-usage-line">
        <span>{label}</span>
        <span>{usageLine(f.used, f.limit)}</span>
      </div>
      <progress max={100} value={percent} aria-label={`${label}: ${percent} %`} />
    </div>
  );
}

export function UsageSection() {
  const app = useAccount();
  const [usage, retry] = useRead<{ storage: Figures | null; uploads: Figures | null }>(async () => {
    const answer = (await app.readStorage()) as Record<string, unknown>;
    if (answer.status !== "done") return undefined;
    const s = answer.storage as { storage?: unknown; uploads?: unknown };
    return { storage: figures(s.storage), uploads: figures(s.uploads) };
  });
  if (usage.kind === "loading") return <p role="status">Loading…</p>;
  if (usage.kind === "failed") return <Retry onRetry={retry} />;
  const { storage, uploads } = usage.value;
  return (
    <div className="settings-section-body">
      {storage ? (
        <>
          <Bar label="Storage" figures={storage} />
          <p className="settings-help">Notes, files and the Trash in the shelves you own. Version history is not counted.</p>
          {storage.used >= storage.limit ? <p role="status">Storage limit reached. Deleting notes or files for good makes room.</p> : null}
        </>
      ) : null}
      {uploads ? (
        <>
          <Bar label="Monthly uploads" figures={uploads} />
          {uploads.used >= uploads.limit ? <p role="status">This month's uploads are used up. New files wait on this device until the allowance resets.</p> : null}
        </>
      ) : null}
      <p className="settings-help">Shelves kept only on this device are not counted.</p>
    </div>
  );
}

/// The deleted shelves, as the shelf menu's dialog lists them.
export function DeletedSection() {
  return (
    <div className="settings-section-body">
      <DeletedShelvesList />
    </div>
  );
}

const LINKS = [
  { label: "Terms of service", path: "/terms" },
  { label: "Privacy policy", path: "/privacy" },
  { label: "Help", path: "/help" },
  { label: "Contact", path: "/contact" },
];

export function AboutSection() {
  return (
    <div className="settings-section-body">
      <ul className="settings-links">
        {LINKS.map((link) => (
          <li key={link.path}>
            <a
              href={LIVE_APP_ORIGIN + link.path}
              onClick={(event) => {
                event.preventDefault();
                openExternal(LIVE_APP_ORIGIN + link.path);
              }}
            >
              {link.label}
            </a>
          </li>
        ))}
      </ul>
      <p className="settings-version">{versionText()}</p>
    </div>
  );
}
