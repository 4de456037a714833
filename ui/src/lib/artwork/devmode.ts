// The Developer Mode pictures of the onboarding walkthrough: phone
// screenshots of 585 x 1266 pixels, each with the ring drawn over the part
// to tap, given as fractions of the picture's width and height.
export interface Slide {
  src: string;
  alt: string;
  caption: string;
  ring: { x: number; y: number; width: number; height: number };
}

export const devModeSlides: Slide[] = [
  {
    src: '/onboarding/devmode/01-privacy.png',
    alt: 'The iOS Settings app with Privacy and Security in the list',
    caption: 'Open Settings, then Privacy & Security.',
    ring: { x: 0.045, y: 0.484, width: 0.909, height: 0.059 },
  },
  {
    src: '/onboarding/devmode/02-developer-mode.png',
    alt: 'The Privacy and Security page with Developer Mode under the Security heading',
    caption: 'Scroll down to Security and tap Developer Mode.',
    ring: { x: 0.045, y: 0.609, width: 0.909, height: 0.058 },
  },
  {
    src: '/onboarding/devmode/03-toggle.png',
    alt: 'The Developer Mode page with its switch',
    caption: 'Turn Developer Mode on.',
    ring: { x: 0.755, y: 0.148, width: 0.205, height: 0.05 },
  },
  {
    src: '/onboarding/devmode/04-restart.png',
    alt: 'The restart prompt iOS shows after enabling Developer Mode',
    caption: 'Tap Restart. Unlock the iPhone, then tap Turn On.',
    ring: { x: 0.124, y: 0.55, width: 0.37, height: 0.053 },
  },
];
