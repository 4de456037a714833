/// <reference types="svelte" />
/// <reference types="vite/client" />

// True in the dev server, vitest and the mock build; false in the build the
// program embeds, where the browser mock backend is compiled out.
declare const __MOCK__: boolean;
