// The page is built into three files with fixed names: the desktop application embeds them and
// the index page refers to them by these names.
import { defineConfig } from 'vite';

export const SCRIPT_ASSET = 'assets/index-QYu10mdS.js';
export const STYLE_ASSET = 'assets/index-DAc54lnX.css';

export default defineConfig({
  base: '/',
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT_ASSET,
        chunkFileNames: SCRIPT_ASSET,
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? '';
          if (name.endsWith('.css')) return STYLE_ASSET;
          throw new Error(`the page has no asset besides its script and style sheet: ${name}`);
        },
        inlineDynamicImports: true,
      },
    },
  },
});
