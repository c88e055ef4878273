// Asking the other tabs of the page to save what they hold, before a sign-out, a switch of
// account or closing a shelf here. Every tab holds the Web Lock "tesselgrove:tab-visible:" and
// its id while its document is visible; the tabs whose lock is held are the ones asked, on the
// channel "tg-vault", and each answers whether it saved.

export const VAULT_CHANNEL = "tg-vault";
export const VISIBLE_LOCK_PREFIX = "tesselgrove:tab-visible:";
export const VAULT_WAIT_MS = 3_000;
export const VAULT_LOOK_MS = 100;

export interface SaveAsk {
  type: "save-drafts";
  ask: string;
  from: string;
  shelfId: string | null;
  leaving: boolean;
}

export interface SaveAnswer {
  type: "drafts-saved";
  ask: string;
  tab: string;
  saved: boolean;
}

export interface VaultPorts {
  tabId: string;
  post(message: SaveAsk | SaveAnswer): void;
  /// Messages of other tabs; answers the way to stop.
  hear(listener: (message: unknown) => void): () => void;
  /// The ids of tabs whose visibility lock is held now.
  visibleTabs(): Promise<string[]>;
  /// Saves this tab's drafts (of one shelf, or all); false when that failed.
  saveOwn(shelfId: string | null): Promise<boolean>;
  now(): number;
  sleep(ms: number): Promise<void>;
  log(line: string, ...detail: unknown[]): void;
}

/// The drafts savers of this tab: the open editor and the drafts store register theirs.
const savers = new Set<(shelfId: string | null) => Promise<void> | void>();

export function registerDraftSaver(saver: (shelfId: string | null) => Promise<void> | void): () => void {
  savers.add(saver);
  return () => void savers.delete(saver);
}

export async function saveOwnDrafts(shelfId: string | null): Promise<boolean> {
  let saved = true;
  for (const saver of [...savers]) {
    try {
      await saver(shelfId);
    } catch (error) {
      saved = false;
      console.error("[tabs] a draft could not be committed for another tab's close or logout; its words are written as an exit draft:", error);
    }
  }
  return saved;
}

function isAsk(message: unknown): message is SaveAsk {
  const m = message as Partial<SaveAsk> | null;
  return typeof m === "object" && m !== null && m.type === "save-drafts" && typeof m.ask === "string" && typeof m.from === "string";
}

function isAnswer(message: unknown): message is SaveAnswer {
  const m = message as Partial<SaveAnswer> | null;
  return typeof m === "object" && m !== null && m.type === "drafts-saved" && typeof m.ask === "string" && typeof m.tab === "string" && typeof m.saved === "boolean";
}

export class Vault {
  private counter = 0;
  private readonly answers = new Map<string, Map<string, boolean>>();
  private stop: (() => void) | undefined;

  constructor(private readonly ports: VaultPorts) {}

  /// Starts answering other tabs' asks (for the page's lifetime).
  start(): void {
    if (this.stop !== undefined) return;
    this.stop = this.ports.hear((message) => {
      if (isAnswer(message)) {
        this.answers.get(message.ask)?.set(message.tab, message.saved);
        return;
      }
      if (!isAsk(message) || message.from === this.ports.tabId) return;
      void this.ports.saveOwn(message.shelfId).then(
        (saved) => this.ports.post({ type: "drafts-saved", ask: message.ask, tab: this.ports.tabId, saved }),
        (error: unknown) => {
          this.ports.log("[tabs] this tab's drafts could not be saved for another tab's close or logout:", error);
          this.ports.post({ type: "drafts-saved", ask: message.ask, tab: this.ports.tabId, saved: false });
        },
      );
    });
  }

  /// This tab saves first, then asks the others and waits up to 3,000 ms for every answer.
  async saveAll(shelfId: string | null, leaving: boolean): Promise<boolean> {
    this.start();
    const own = await this.ports.saveOwn(shelfId).catch(() => false);
    const ask = `${this.ports.tabId}:${++this.counter}`;
    const heard = new Map<string, boolean>();
    this.answers.set(ask, heard);
    try {
      this.ports.post({ type: "save-drafts", ask, from: this.ports.tabId, shelfId, leaving });
      const deadline = this.ports.now() + VAULT_WAIT_MS;
      let silent: string[] = [];
      for (;;) {
        const others = (await this.ports.visibleTabs().catch(() => [] as string[])).filter((t) => t !== this.ports.tabId);
        silent = others.filter((t) => !heard.has(t));
        if (silent.length === 0 || this.ports.now() >= deadline) break;
        await this.ports.sleep(VAULT_LOOK_MS);
      }
      const refused = [...heard].filter(([, saved]) => !saved).map(([tab]) => tab);
      const fine = own && refused.length === 0 && silent.length === 0;
      if (!fine) this.ports.log("[tabs] another tab of this account has not saved what it holds:", { shelfId, leaving, refused, silent });
      return fine;
    } finally {
      this.answers.delete(ask);
    }
  }
}
