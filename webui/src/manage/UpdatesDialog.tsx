// The updates dialog and the two update prompts at the bottom right of the main window.
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { relativeTime } from '../lib/text';
import { cannotInstallText, DOWNLOAD_PAGE, progressView, UPDATE_HOST, visibleText } from '../lib/updates';
import { api } from '../state/api';
import { closeDialog, notify, openDialog, updateStatus } from '../state/app';
import { openUrl } from '../terminal/shellops';
import type { UpdateChannel, UpdateProgress, UpdateStatus } from '../types';
import { Modal } from '../ui/common';
import { Icon } from '../ui/icons';

/** The version whose prompt the user hid in this run. */
const hiddenVersion = signal<string | null>(null);

function AutoCheckExplanation() {
  return (
    <>
      Once a day, Brindlecrest asks {UPDATE_HOST} whether a newer version exists. The request carries only this version, the OS and
      architecture, and the channel; no account or connection data. Installing is always up to you.
    </>
  );
}

function ProgressBar({ progress }: { progress: UpdateProgress }) {
  const view = progressView(progress);
  return (
    <div class="stack update-progress" role="status">
      <span>{view.text}</span>
      <div class={`update-bar${view.pulsing ? ' pulsing' : ''}`}>
        <span style={{ width: `${Math.round(view.fill * 100)}%` }} />
      </div>
    </div>
  );
}

function Available({ status }: { status: UpdateStatus }) {
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const release = status.available!;
  const install = async () => {
    setProgress({ kind: 'downloading', downloaded: 0, total: null });
    try {
      // On success the program restarts, so this call normally never answers.
      await api.installUpdate(setProgress);
    } catch (e) {
      setProgress(null);
      notify(errorText(e), true);
    }
  };
  return (
    <section class="stack update-available">
      <h3>Brindlecrest {release.version} is available</h3>
      {release.date !== null && <span class="muted">{new Date(release.date).toLocaleDateString()}</span>}
      {release.notes !== null && <div class="update-notes">{visibleText(release.notes)}</div>}
      {status.canInstall ? (
        <>
          <p class="field-hint">Downloads it, checks its signature, installs it and restarts. Open sessions will close.</p>
          {progress ? (
            <ProgressBar progress={progress} />
          ) : (
            <div class="row-actions">
              <button class="btn primary" onClick={() => void install()}>
                <Icon name="refresh" size={13} /> Install and restart
              </button>
            </div>
          )}
        </>
      ) : (
        <>
          <p class="field-hint">{cannotInstallText(status.bundle)}</p>
          <div class="row-actions">
            <button class="btn" onClick={() => openUrl(DOWNLOAD_PAGE)}>
              <Icon name="external" size={13} /> Download page
            </button>
          </div>
        </>
      )}
    </section>
  );
}

export function UpdatesDialog() {
  const status = updateStatus.value;
  const [checking, setChecking] = useState(false);
  const [saving, setSaving] = useState(false);

  const checkNow = async () => {
    setChecking(true);
    try {
      const found = await api.checkForUpdate();
      const next = await api.updateStatus();
      updateStatus.value = next;
      if (!found) notify(`You're up to date (${next.currentVersion})`);
    } catch (e) {
      notify(errorText(e), true);
    } finally {
      setChecking(false);
    }
  };

  const configure = async (enabled: boolean, channel: UpdateChannel) => {
    setSaving(true);
    try {
      updateStatus.value = await api.configureUpdates(enabled, channel);
    } catch (e) {
      notify(errorText(e), true);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal title="Updates" onClose={closeDialog} width={560}>
      {!status ? (
        <p class="muted">Loading…</p>
      ) : (
        <>
          <section class="stack">
            <div class="update-current">
              <strong>Brindlecrest {status.currentVersion}</strong> <span class="muted">installed</span>
            </div>
            <div class="muted">
              Last checked: {relativeTime(status.lastCheck)}
              {status.lastCheck !== null && !status.available ? ' · up to date' : ''}
            </div>
            <div class="row-actions">
              <button class="btn" disabled={checking} onClick={() => void checkNow()}>
                <Icon name="refresh" size={13} /> Check now
              </button>
            </div>
          </section>
          {status.available && <Available key={status.available.version} status={status} />}
          <section class="stack">
            <h3>Settings</h3>
            <label class="check">
              <input
                type="checkbox"
                disabled={saving}
                checked={status.enabled === true}
                onChange={(e) => void configure(e.currentTarget.checked, status.channel)}
              />
              Check for updates automatically
            </label>
            <p class="field-hint">
              <AutoCheckExplanation />
            </p>
            <div class="stack">
              <span>Channel</span>
              {(
                [
                  ['stable', 'Stable releases'],
                  ['beta', 'Beta (prereleases too)'],
                ] as const
              ).map(([value, label]) => (
                <label class="check" key={value}>
                  <input
                    type="radio"
                    name="update-channel"
                    disabled={saving}
                    checked={status.channel === value}
                    onChange={() => void configure(status.enabled === true, value)}
                  />
                  {label}
                </label>
              ))}
            </div>
          </section>
          <p class="footnote">
            "Check now" sends the same request once. Without checks, nothing is sent: get new versions from{' '}
            <a
              href={DOWNLOAD_PAGE}
              onClick={(e) => {
                e.preventDefault();
                openUrl(DOWNLOAD_PAGE);
              }}
            >
              the download page
            </a>
            . Installing a new version over this one keeps your data.
          </p>
        </>
      )}
    </Modal>
  );
}

/** The card at the bottom right: the first-run question, or a release that became available. */
export function UpdatePrompts() {
  const status = updateStatus.value;
  if (!status) return null;
  if (status.enabled === null) {
    const answer = async (enabled: boolean) => {
      try {
        updateStatus.value = await api.configureUpdates(enabled, status.channel);
      } catch (e) {
        api.log('warn', `update settings: ${errorText(e)}`);
      }
    };
    return (
      <div class="update-prompt" role="dialog" aria-label="Check for updates automatically?">
        <strong>Check for updates automatically?</strong>
        <p class="field-hint">
          <AutoCheckExplanation />
        </p>
        <p class="field-hint">You can change this any time in Manage → Updates.</p>
        <div class="row-actions">
          <button class="btn" onClick={() => void answer(false)}>
            Not now
          </button>
          <button class="btn primary" onClick={() => void answer(true)}>
            Turn on
          </button>
        </div>
      </div>
    );
  }
  const release = status.available;
  if (!release || hiddenVersion.value === release.version) return null;
  const hide = () => (hiddenVersion.value = release.version);
  return (
    <div class="update-prompt" role="dialog" aria-label={`Brindlecrest ${release.version} is available`}>
      <div class="update-prompt-head">
        <strong>Brindlecrest {release.version} is available</strong>
        <button class="icon-btn" title="Hide" aria-label="Hide" onClick={hide}>
          <Icon name="x" size={14} />
        </button>
      </div>
      <p class="field-hint">You have {status.currentVersion}.</p>
      <div class="row-actions">
        <button class="btn" onClick={hide}>
          Later
        </button>
        <button
          class="btn primary"
          onClick={() => {
            hide();
            openDialog({ kind: 'updates' });
          }}
        >
          See what's new
        </button>
      </div>
    </div>
  );
}
