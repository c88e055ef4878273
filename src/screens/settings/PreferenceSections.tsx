// The "Display" and "Preferences" sections: the look, the two zoom steppers and the person's
// three settings. Every change goes through the account application, which stores it.

import { useId } from "react";

import type { Preferences } from "../../app/account";
import type { DisplayTheme } from "../../lib/ui/settings";
import { useAccount, useObserved } from "../account/useAccount";

const THEMES: readonly { value: DisplayTheme; label: string }[] = [
  { value: "simulated", label: "Paper" },
  { value: "night", label: "Night" },
  { value: "system", label: "Match the system" },
  { value: "real", label: "True e-ink" },
];

/// A stepper: a spin button whose label is its visible label, held to its range.
export function Stepper({ label, value, min, max, step, suffix, onChange, describedBy }: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  suffix?: string;
  onChange: (value: number) => void;
  describedBy?: string;
}) {
  const id = useId();
  return (
    <div className="settings-row settings-stepper">
      <label htmlFor={id}>{label}</label>
      <span className="settings-stepper-box">
        <input
          id={id}
          type="number"
          // WebKitGTK tells a number field as a text box: the role says what it is.
          role="spinbutton"
          aria-valuemin={min}
          aria-valuemax={max}
          aria-valuenow={value}
          inputMode="numeric"
          min={min}
          max={max}
          step={step}
          value={value}
          aria-describedby={describedBy}
          onChange={(event) => {
            const typed = Number(event.target.value);
            if (!Number.isFinite(typed) || event.target.value === "") return;
            onChange(Math.min(max, Math.max(min, Math.round(typed / step) * step)));
          }}
        />
        {suffix ? <span aria-hidden="true">{suffix}</span> : null}
      </span>
    </div>
  );
}

export function DisplaySection() {
  const app = useAccount();
  const prefs: Preferences = useObserved(app.observePreferences());
  const range = app.preferenceRanges().zoom;
  const themeHelp = useId();
  return (
    <div className="settings-section-body">
      <fieldset className="settings-choices" aria-describedby={themeHelp}>
        <legend>Theme</legend>
        <p id={themeHelp} className="settings-help">
          Night is the same paper, dark. True e-ink is black and white for e-ink displays.
        </p>
        {THEMES.map((theme) => (
          <label key={theme.value} className="settings-choice">
            <input
              type="radio"
              name="display-theme"
              value={theme.value}
              checked={prefs.device.displayTheme === theme.value}
              onChange={() => app.setDevicePreferences({ displayTheme: theme.value })}
            />
            {theme.label}
          </label>
        ))}
      </fieldset>
      <Stepper label="Note text size" value={prefs.device.noteZoom} {...range} suffix="%" onChange={(noteZoom) => app.setDevicePreferences({ noteZoom })} />
      <Stepper label="App zoom" value={prefs.device.appZoom} {...range} suffix="%" onChange={(appZoom) => app.setDevicePreferences({ appZoom })} />
    </div>
  );
}

export function PreferencesSection() {
  const app = useAccount();
  const prefs: Preferences = useObserved(app.observePreferences());
  const recentHelp = useId();
  const weekHelp = useId();
  const trashHelp = useId();
  const trashId = useId();
  return (
    <div className="settings-section-body">
      <Stepper
        label="Recent count"
        value={prefs.recentCount}
        min={1}
        max={20}
        step={1}
        describedBy={recentHelp}
        onChange={(count) => void app.setRecentCount({ count })}
      />
      <p id={recentHelp} className="settings-help">
        How many things to list under Recent, on every device you use.
      </p>
      <fieldset className="settings-choices" aria-describedby={weekHelp}>
        <legend>Week starts on</legend>
        <p id={weekHelp} className="settings-help">
          The first day of each week in calendars and date pickers, on every device you use.
        </p>
        {[
          { value: 1 as const, label: "Monday" },
          { value: 0 as const, label: "Sunday" },
        ].map((day) => (
          <label key={day.value} className="settings-choice">
            <input type="radio" name="week-start" checked={prefs.weekStart === day.value} onChange={() => void app.setWeekStart({ weekStart: day.value })} />
            {day.label}
          </label>
        ))}
      </fieldset>
      <div className="settings-row settings-switch">
        <input
          id={trashId}
          type="checkbox"
          role="switch"
          checked={prefs.askBeforeTrash}
          aria-describedby={trashHelp}
          onChange={(event) => void app.setAskBeforeTrash({ ask: event.target.checked })}
        />
        <label htmlFor={trashId}>Ask before moving to trash</label>
      </div>
      <p id={trashHelp} className="settings-help">
        Asks before anything goes to the trash, folders too, on every device you use. Everything in the trash can be restored.
      </p>
    </div>
  );
}
