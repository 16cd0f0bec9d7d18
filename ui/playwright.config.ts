import { defineConfig } from "@playwright/test";

// Debian's Chromium, not a downloaded browser. The flags keep it off the
// network: this machine (and CI) has none beyond loopback.
export default defineConfig({
  testDir: "tests/e2e",
  workers: 1,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 8_000 },
  reporter: [["list"]],
  outputDir: process.env.FM_E2E_OUT ?? "test-results",
  use: {
    browserName: "chromium",
    headless: true,
    locale: "zh-CN",
    timezoneId: "UTC",
    viewport: { width: 1360, height: 860 },
    launchOptions: {
      executablePath: process.env.FM_CHROMIUM ?? "/usr/bin/chromium",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
