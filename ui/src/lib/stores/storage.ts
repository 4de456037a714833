// The web view's local storage, or null where the page may not use it.
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

/** The parsed JSON under a key; null when absent, unreadable or unparsable. */
export function readJson(key: string): unknown {
  try {
    const text = pageStorage()?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

/** Writes a value as JSON; a storage that refuses is ignored. */
export function writeJson(key: string, value: unknown): void {
  try {
    pageStorage()?.setItem(key, JSON.stringify(value));
  } catch {
    // The value then lives only as long as the page.
  }
}
