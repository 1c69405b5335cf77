// Renders the settings page with a sample snapshot and writes PNG files for a human to
// look at:  node test/screenshot.js [OUT_DIR]
// Not a test: `node --test test/` runs every file here, so it stops when started that way.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Browser } from "./browser.js";
import { sampleState } from "./samples.js";

if (process.env.NODE_TEST_CONTEXT) process.exit(0);

const outDir = process.argv[2] ?? "/tmp/quillory-settings-shots";
mkdirSync(outDir, { recursive: true });

// Lets the style transitions finish before a picture is taken.
const still = () => new Promise((done) => setTimeout(done, 400));

const browser = await Browser.launch();
try {
  const plain = await browser.open({
    plan: {
      get_desktop_state: [{ value: sampleState() }],
      test_provider: [{ value: { ok: true, message: "连接正常：gpt-image-1 可用。" } }],
    },
  });
  await still();
  writeFileSync(join(outDir, "settings.png"), await plain.screenshot());

  // The model list open, the pointer over one option, and a probe answer.
  await plain.click("#test-key");
  await plain.click("#model");
  await plain.hover("#model-option-2");
  await still();
  writeFileSync(join(outDir, "settings-list.png"), await plain.screenshot());
  await plain.close();

  // After a save, scrolled to the end of the form.
  const saved = await browser.open({
    plan: { get_desktop_state: [{ value: sampleState() }], set_desktop_settings: [{ value: null }] },
  });
  await saved.click('button[type="submit"]');
  await saved.eval("window.scrollTo(0, document.body.scrollHeight)");
  await still();
  writeFileSync(join(outDir, "settings-saved.png"), await saved.screenshot());
  await saved.close();

  const bare = await browser.open({ plan: null });
  writeFileSync(join(outDir, "settings-no-bridge.png"), await bare.screenshot());
  await bare.close();

  // The window's minimum size.
  const narrow = await browser.open({
    plan: { get_desktop_state: [{ value: sampleState() }] },
    width: 420,
    height: 560,
  });
  await still();
  writeFileSync(join(outDir, "settings-narrow.png"), await narrow.screenshot());
  await narrow.close();
} finally {
  await browser.close();
}
console.log(`written to ${outDir}`);
