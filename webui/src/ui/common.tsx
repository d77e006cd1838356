import type { ComponentChildren, CSSProperties } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { effectiveOs, osDisplayText, type OsKind } from '../lib/os';
import { tagColor, tagLabel } from '../lib/tags';
import { revealHidden } from '../lib/text';
import type { Connection, Tag } from '../types';
import { Icon } from './icons';

export function Kbd({ children }: { children: ComponentChildren }) {
  return <kbd class="kbd">{children}</kbd>;
}

/**
 * A modal dialog: closes with Escape, a click outside, or its "Close (Esc)" button. A form
 * inside that handles Escape itself stops the event first.
 */
export function Modal({
  title,
  onClose,
  children,
  width = 560,
  header,
  locked = false,
  class: cls,
}: {
  title: ComponentChildren;
  onClose: () => void;
  children: ComponentChildren;
  width?: number;
  header?: ComponentChildren;
  /** While set, Escape, outside clicks and the close button do nothing. */
  locked?: boolean;
  class?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented && !locked) {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, locked]);
  useEffect(() => {
    // Put the focus inside the dialog unless a field already took it.
    const el = box.current;
    if (el && !el.contains(document.activeElement)) {
      const first = el.querySelector<HTMLElement>('[autofocus], input, textarea, select');
      (first ?? el).focus();
    }
  }, []);
  return (
    <div
      class="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !locked) onClose();
      }}
    >
      <div class={`modal${cls ? ` ${cls}` : ''}`} style={{ width: `${width}px` }} role="dialog" aria-modal="true" tabIndex={-1} ref={box}>
        <div class="modal-head">
          <h2>{title}</h2>
          <div class="modal-head-extra">{header}</div>
          <button class="icon-btn" title="Close (Esc)" aria-label="Close (Esc)" disabled={locked} onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
        <div class="modal-body">{children}</div>
      </div>
    </div>
  );
}

/** Stops Escape from reaching the dialog when a form handles it. */
export function onEscape(handler: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      handler();
    }
  };
}

export function TagChip({
  tag,
  onRemove,
  onClick,
}: {
  tag: Pick<Tag, 'key' | 'value' | 'color'>;
  onRemove?: () => void;
  onClick?: () => void;
}) {
  const label = revealHidden(tagLabel(tag));
  const style = { '--tag': tagColor(tag) } as CSSProperties;
  const Tag = onClick ? 'button' : 'span';
  return (
    <span class="chip" style={style} title={label}>
      <Tag class="chip-text" onClick={onClick} type={onClick ? 'button' : undefined}>
        {tag.key && <span class="chip-key">{tag.key}:</span>}
        {tag.value}
      </Tag>
      {onRemove && (
        <button type="button" class="chip-x" aria-label={`Remove ${label}`} title={`Remove ${label}`} onClick={onRemove}>
          <Icon name="x" size={11} />
        </button>
      )}
    </span>
  );
}

// Brand-coloured monograms stand in for the distributions' marks.
const OS_MARKS: Record<string, [string, string]> = {
  ubuntu: ['U', '#e95420'],
  debian: ['D', '#d70a53'],
  rhel: ['RH', '#ee0000'],
  fedora: ['F', '#51a2da'],
  centos: ['C', '#9ccd2a'],
  rocky: ['R', '#10b981'],
  almalinux: ['A', '#0f4266'],
  opensuse: ['oS', '#73ba25'],
  suse: ['S', '#30ba78'],
  arch: ['A', '#1793d1'],
  manjaro: ['M', '#35bf5c'],
  endeavouros: ['E', '#7f3fbf'],
  alpine: ['A', '#0d597f'],
  gentoo: ['G', '#54487a'],
  nixos: ['N', '#5277c3'],
  void: ['V', '#478061'],
  slackware: ['S', '#3e5c91'],
  linuxmint: ['M', '#87cf3e'],
  pop: ['P', '#48b9c7'],
  elementary: ['e', '#64baff'],
  zorin: ['Z', '#15a6f0'],
  kali: ['K', '#557c94'],
  raspbian: ['Pi', '#c51a4a'],
  macos: ['', '#a3aaae'],
  freebsd: ['F', '#ab2b28'],
  openbsd: ['O', '#f2ca30'],
  netbsd: ['N', '#f26711'],
};

function OsMark({ kind }: { kind: OsKind }) {
  if (kind.family === 'windows') return <Icon name="windowGlyph" size={14} />;
  const mark = OS_MARKS[kind.id];
  if (!mark || kind.id === 'oracle' || kind.id === 'amazon') return <span class="os-mark os-generic">L</span>;
  return (
    <span class="os-mark" style={{ background: mark[1] }}>
      {mark[0] || kind.label.slice(0, 1)}
    </span>
  );
}

export function OsIcon({ conn }: { conn: Pick<Connection, 'osId' | 'osName' | 'osOverride'> }) {
  const os = effectiveOs(conn);
  const tip = os ? osDisplayText(os) : conn.osOverride ? 'None' : 'OS not detected yet';
  return (
    <span class="os-icon" title={tip}>
      {os ? <OsMark kind={os.kind} /> : <Icon name="server" size={15} />}
    </span>
  );
}

export function Field({ label, hint, children }: { label: string; hint?: ComponentChildren; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      {children}
      {hint && <span class="field-hint">{hint}</span>}
    </label>
  );
}

export function ErrorBox({ text }: { text: string | null }) {
  return text ? (
    <div class="error-box" role="alert">
      {revealHidden(text)}
    </div>
  ) : null;
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Older engines without the async clipboard: a hidden text area and execCommand.
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    return ok;
  }
}

/** A copy button that shows a check mark for a moment after copying. */
export function CopyButton({ label, text }: { label: string; text: () => string }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(t);
  }, [done]);
  return (
    <button type="button" class="icon-btn" title={label} aria-label={label} onClick={async () => setDone(await copyText(text()))}>
      <Icon name={done ? 'check' : 'copy'} size={14} />
    </button>
  );
}
