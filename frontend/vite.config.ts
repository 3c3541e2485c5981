import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The built page is served from the program's own scheme, so every asset path is relative.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    target: 'safari18',
    outDir: 'dist/renderer',
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    // One bundle, embedded into the program and read from memory: its size is not a download cost.
    chunkSizeWarningLimit: 2048,
  },
  server: {
    host: '127.0.0.1',
    port: 19173,
    strictPort: true,
  },
});
