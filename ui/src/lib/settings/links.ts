// Addresses shown in the settings texts. They are the maker's, fixed when the
// page is built (VITE_SUPPORT_MAIL and VITE_LICENSES_PAGE override them).
export const supportMail: string = import.meta.env.VITE_SUPPORT_MAIL ?? 'support@tovrelanda.app';
export const licensesPage: string = import.meta.env.VITE_LICENSES_PAGE ?? 'https://tovrelanda.app/licenses';

/** The host platform's name as people write it. */
export function platformName(platform: string): string {
  if (platform === 'macos') return 'macOS';
  if (platform === 'windows') return 'Windows';
  if (platform === 'linux') return 'Linux';
  return platform;
}

/** Counts characters the way the backend does: Unicode code points. */
export const codePoints = (text: string) => [...text].length;

/** The documentation site and the platform vendor's page on Developer Mode,
 *  fixed when the page is built (VITE_DOCS_SITE, VITE_DEVMODE_DOCS). */
export const docsSite: string = import.meta.env.VITE_DOCS_SITE ?? 'https://docs.tovrelanda.app';
export const developerModeDocs: string =
  import.meta.env.VITE_DEVMODE_DOCS ?? 'https://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device';
/** The support page, without its scheme as hints write it. */
export const supportPage: string = import.meta.env.VITE_SUPPORT_PAGE ?? 'tovrelanda.app/support';
