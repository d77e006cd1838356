// The tab bar: the page tab, then the terminal tabs in a strip that scrolls sideways. The strip
// keeps the active tab in view, and the tabs it cannot show are offered in a "more tabs" menu.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { hiddenTabs, scrollToShow, type Span, type TerminalTab } from '../lib/tabs';
import { revealHidden } from '../lib/text';
import { activeTab, closeTab, page, tabs } from '../state/app';
import { Icon } from '../ui/icons';

const STATUS_CLASS = { connecting: 'warn pulse', connected: 'success', closed: 'faint', error: 'danger' } as const;

const viewOf = (strip: HTMLElement): Span => ({ start: strip.scrollLeft, width: strip.clientWidth });

/** Where each tab lies in the strip's scrolled coordinates. */
function spansOf(strip: HTMLElement): Map<string, Span> {
  const origin = strip.getBoundingClientRect().left - strip.scrollLeft;
  const spans = new Map<string, Span>();
  for (const el of strip.querySelectorAll<HTMLElement>('[data-tab]')) {
    const r = el.getBoundingClientRect();
    spans.set(el.dataset.tab!, { start: r.left - origin, width: r.width });
  }
  return spans;
}

function TabMenu({ list, onClose }: { list: TerminalTab[]; onClose: (refocus: boolean) => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    menu.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    const outside = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !menu.current?.parentElement?.contains(e.target)) onClose(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, []);
  const move = (delta: number) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role=menuitem]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[(at + delta + items.length) % items.length]?.focus();
  };
  return (
    <div
      class="tab-menu"
      role="menu"
      aria-label="More tabs"
      ref={menu}
      onKeyDown={(e) => {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          move(e.key === 'ArrowDown' ? 1 : -1);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          onClose(true);
        }
      }}
    >
      {list.map((t) => (
        <button
          key={t.id}
          role="menuitem"
          class="tab-menu-item"
          title={`${t.title} (${t.status})`}
          onClick={() => {
            activeTab.value = t.id;
            onClose(false);
          }}
        >
          <span class={`dot ${STATUS_CLASS[t.status]}`} />
          <span class="tab-title">{revealHidden(t.title)}</span>
        </button>
      ))}
    </div>
  );
}

/** Shown while at least one terminal tab exists. */
export function TabBar() {
  const list = tabs.value;
  const active = activeTab.value;
  const strip = useRef<HTMLDivElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const [hidden, setHidden] = useState<string[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);

  const measure = () => {
    const el = strip.current;
    if (!el) return;
    const ids = hiddenTabs(tabs.value, spansOf(el), viewOf(el)).map((t) => t.id);
    setHidden((prev) => (prev.length === ids.length && prev.every((id, i) => id === ids[i]) ? prev : ids));
  };
  const showActive = () => {
    const el = strip.current;
    const span = el && activeTab.value ? spansOf(el).get(activeTab.value) : undefined;
    if (el && span) el.scrollLeft = scrollToShow(viewOf(el), span);
    measure();
  };

  useLayoutEffect(showActive, [active, list]);
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const observer = new ResizeObserver(showActive);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    if (!hidden.length) setMenuOpen(false);
  }, [hidden.length]);

  const hiddenList = list.filter((t) => hidden.includes(t.id));
  return (
    <div class="tab-bar" role="tablist">
      <button
        role="tab"
        aria-selected={active === null}
        class={`tab${active === null ? ' active' : ''}`}
        onClick={() => (activeTab.value = null)}
      >
        <Icon name={page.value === 'credentials' ? 'key' : 'layers'} size={14} />
        {page.value === 'credentials' ? 'Credentials' : 'Connections'}
      </button>
      <div
        class="tab-strip"
        ref={strip}
        onScroll={measure}
        onWheel={(e) => {
          // A plain mouse wheel scrolls the strip sideways.
          if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
        }}
      >
        {list.map((t) => (
          <div
            key={t.id}
            data-tab={t.id}
            role="tab"
            tabIndex={0}
            aria-selected={active === t.id}
            class={`tab term${active === t.id ? ' active' : ''}`}
            title={`${t.title} (${t.status})`}
            onClick={() => (activeTab.value = t.id)}
            onKeyDown={(e) => e.key === 'Enter' && (activeTab.value = t.id)}
            onMouseDown={(e) => {
              if (e.button === 1) {
                e.preventDefault();
                closeTab(t.id);
              }
            }}
          >
            <span class={`dot ${STATUS_CLASS[t.status]}`} />
            <span class="tab-title">{revealHidden(t.title)}</span>
            <button
              class="tab-close"
              aria-label="Close tab (Ctrl+Shift+W)"
              title="Close tab (Ctrl+Shift+W)"
              onClick={(e) => {
                e.stopPropagation();
                closeTab(t.id);
              }}
            >
              <Icon name="x" size={12} />
            </button>
          </div>
        ))}
      </div>
      {hiddenList.length > 0 && (
        <div class="tab-more">
          <button
            ref={moreButton}
            class="tab-more-btn"
            aria-label={`More tabs (${hiddenList.length})`}
            title={`${hiddenList.length} more ${hiddenList.length === 1 ? 'tab' : 'tabs'}`}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            <Icon name="chevronDown" size={14} />
            <span class="tab-more-count">{hiddenList.length}</span>
          </button>
          {menuOpen && (
            <TabMenu
              list={hiddenList}
              onClose={(refocus) => {
                setMenuOpen(false);
                if (refocus) moreButton.current?.focus();
              }}
            />
          )}
        </div>
      )}
    </div>
  );
}
