import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The window serves ui/dist from the program itself: one document, one script, one style sheet and
// the two images of public/, with content-hashed names so a stale copy can never be mixed in.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.4x and later; nothing older embeds this page.
    target: 'es2022',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    setupFiles: ['src/test-setup.ts'],
    // A test that takes milliseconds here may take seconds on a machine whose every core is busy.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
