// The settings page in a real browser engine: markup, painting, form events and the model
// combobox, driven with real key and mouse input against a fake command bridge.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Browser, findChromium } from "./browser.js";
import { sampleState, withProvider } from "./samples.js";

const OPENAI_STYLE = [
  "gpt-image-2.6-sunburst",
  "gpt-image-2.6-flare",
  "gpt-image-2.5-sunburst",
  "gpt-image-2.5-flare",
  "gpt-image-2",
  "gpt-image-1",
];
const NO_KEY = "还没有密钥。保存后只进钥匙串，不会写进任务文件。";
const LAN_LONG =
  "默认只有这台 Mac 能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。手机读不到密钥。";
const LAN_SHORT =
  "默认只有这台 Mac 能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。";

const READ_FORM = `(() => {
  const $ = (id) => document.getElementById(id);
  return {
    provider: document.querySelector('input[name="provider"]:checked')?.value ?? null,
    engineHint: $("engine-hint").textContent,
    model: $("model").value,
    baseUrl: $("base-url").value,
    placeholder: $("base-url").placeholder,
    apiKey: $("api-key").value,
    keyStatus: $("key-status").textContent,
    testStatus: $("test-status").textContent,
    lan: $("lan").checked,
    lanStatus: $("lan-status").textContent,
    dataDir: $("data-dir").textContent,
    formStatus: $("form-status").textContent,
  };
})()`;

// The list as the user and assistive technology see it, plus whether its options are
// built the way the page promises.
const READ_LIST = `(() => {
  const model = document.getElementById("model");
  const list = document.getElementById("model-listbox");
  const options = [...list.children];
  const wellFormed = options.every((option, index) =>
    option.id === "model-option-" + index &&
    option.className === "combobox-option" &&
    option.getAttribute("role") === "option" &&
    option.dataset.index === String(index) &&
    option.dataset.value === option.textContent &&
    ["true", "false"].includes(option.getAttribute("aria-selected")));
  return {
    open: !list.hidden,
    shown: getComputedStyle(list).display !== "none",
    expanded: model.getAttribute("aria-expanded"),
    items: options.map((option) => option.textContent),
    active: options.findIndex((option) => option.getAttribute("aria-selected") === "true"),
    activeCount: options.filter((option) => option.getAttribute("aria-selected") === "true").length,
    descendant: model.getAttribute("aria-activedescendant"),
    value: model.value,
    focused: document.activeElement ? document.activeElement.id : null,
    saves: window.__test.calls.filter((c) => c.cmd === "set_desktop_settings").map((c) => c.args.model),
    wellFormed,
  };
})()`;

function stateWith(provider, fields = {}) {
  return withProvider(sampleState({ provider }), provider, fields);
}

const chromium = findChromium();

describe("settings page", { skip: chromium ? false : "Chromium is not installed" }, () => {
  let browser;
  before(async () => {
    browser = await Browser.launch();
  });
  after(async () => {
    await browser?.close();
  });

  // A fresh tab per case; every case must also run without script errors and without
  // content security policy violations.
  async function withPage(plan, body) {
    const page = await browser.open({ plan });
    try {
      await body(page);
      assert.deepEqual(page.errors, [], "script errors");
      assert.deepEqual(await page.eval("window.__test.violations"), [], "policy violations");
    } finally {
      await page.close();
    }
  }

  const showing = (state) => ({ get_desktop_state: [{ value: state }] });

  test("markup: ids in order, roles, labels and the texts shown before the first answer", async () => {
    await withPage(null, async (page) => {
      const markup = await page.eval(`(() => {
        const $ = (id) => document.getElementById(id);
        const ids = ["settings-form", "engine-hint", "model-combobox", "model", "model-listbox",
          "base-url", "api-key", "key-status", "test-key", "clear-key", "test-status", "lan",
          "lan-status", "data-dir", "open-data", "form-status"];
        const inOrder = ids.every((id, i) => i === 0 ||
          ($(ids[i - 1]).compareDocumentPosition($(id)) & Node.DOCUMENT_POSITION_FOLLOWING));
        const attrs = (id, ...names) => Object.fromEntries(names.map((n) => [n, $(id).getAttribute(n)]));
        const header = document.querySelector("header");
        const submit = document.querySelector('#settings-form button[type="submit"]');
        return {
          lang: document.documentElement.lang,
          title: document.title,
          header: { drag: header.hasAttribute("data-drag-region"), text: header.innerText.split("\\n") },
          firstInForm: $("settings-form").firstElementChild.matches("fieldset.engines"),
          legend: document.querySelector("fieldset.engines legend").textContent,
          tiles: [...document.querySelectorAll('fieldset.engines label input[name="provider"]')]
            .map((r) => [r.value, r.closest("label").textContent.trim(), r.checked]),
          inOrder,
          modelField: $("model").closest(".field").classList.contains("model-field"),
          modelLabel: document.querySelector('label[for="model"]').textContent,
          combobox: $("model-combobox").className,
          model: attrs("model", "type", "spellcheck", "autocomplete", "role", "aria-expanded",
            "aria-autocomplete", "aria-controls"),
          listbox: { ...attrs("model-listbox", "class", "role", "aria-label"), hidden: $("model-listbox").hidden },
          baseUrlLabel: document.querySelector('label[for="base-url"]').textContent,
          baseUrl: attrs("base-url", "type", "spellcheck", "autocomplete", "placeholder"),
          apiKeyLabel: document.querySelector('label[for="api-key"]').textContent,
          apiKey: attrs("api-key", "type", "autocomplete"),
          keyPlaceholderEndsWithEllipsis: $("api-key").placeholder.endsWith("…"),
          buttons: ["test-key", "clear-key", "open-data"].map((id) =>
            [$(id).type, $(id).className, $(id).textContent]),
          submit: submit.textContent,
          hints: ["engine-hint", "key-status", "test-status", "lan-status", "form-status"]
            .map((id) => $(id).classList.contains("hint")),
          roles: [$("test-status").getAttribute("role"), $("form-status").getAttribute("role")],
          lanRow: [$("lan").type, $("lan").closest("label").className, $("lan").closest("label").textContent.trim()],
          path: [$("data-dir").className, $("data-dir").textContent],
          texts: [$("engine-hint").textContent, $("key-status").textContent, $("lan-status").textContent],
        };
      })()`);
      assert.deepEqual(markup, {
        lang: "zh-CN",
        title: "设置",
        header: { drag: true, text: ["QUILLORY", "设置"] },
        firstInForm: true,
        legend: "生图引擎",
        tiles: [
          ["apimart", "APIMart", true],
          ["openai", "OpenAI", false],
          ["gemini", "Gemini", false],
          ["ark", "方舟 Seedream", false],
          ["custom", "兼容端点", false],
        ],
        inOrder: true,
        modelField: true,
        modelLabel: "模型",
        combobox: "combobox",
        model: {
          type: "text",
          spellcheck: "false",
          autocomplete: "off",
          role: "combobox",
          "aria-expanded": "false",
          "aria-autocomplete": "list",
          "aria-controls": "model-listbox",
        },
        listbox: { class: "combobox-list", role: "listbox", "aria-label": "模型候选项", hidden: true },
        baseUrlLabel: "接口地址 可空则用默认；兼容端点必填",
        baseUrl: { type: "url", spellcheck: "false", autocomplete: "off", placeholder: "https://" },
        apiKeyLabel: "API Key",
        apiKey: { type: "password", autocomplete: "off" },
        keyPlaceholderEndsWithEllipsis: true,
        buttons: [
          ["button", "ghost", "测试连接"],
          ["button", "ghost", "清除此引擎密钥"],
          ["button", "ghost", "打开数据文件夹"],
        ],
        submit: "保存并重启服务",
        hints: [true, true, true, true, true],
        roles: ["status", "status"],
        lanRow: ["checkbox", "check", "允许同一 Wi-Fi 访问"],
        path: ["path", ""],
        texts: ["", "正在读取钥匙串…", LAN_LONG],
      });
    });
  });

  test("a failed first read shows its text in form-status and leaves the markup texts", async () => {
    const cases = [
      { plan: null, expected: "桌面桥接不可用" },
      { plan: { get_desktop_state: [{ error: "读取设置失败：权限不足" }] }, expected: "读取设置失败：权限不足" },
    ];
    for (const { plan, expected } of cases) {
      await withPage(plan, async (page) => {
        const form = await page.eval(READ_FORM);
        assert.equal(form.formStatus, expected);
        assert.equal(form.keyStatus, "正在读取钥匙串…");
        assert.equal(form.lanStatus, LAN_LONG);
        assert.equal(form.provider, "apimart");
      });
    }
  });

  test("paints a snapshot", async () => {
    const base = {
      testStatus: "",
      apiKey: "",
      formStatus: "",
      dataDir: "任务目录：/Users/lin/Library/Application Support/Quillory/jobs",
    };
    const cases = [
      {
        name: "active provider with its own model, address, key and LAN sharing",
        state: stateWith("openai", { model: "gpt-image-2.5-flare", baseUrl: "https://proxy.lan/v1" }),
        expected: {
          provider: "openai",
          engineHint: "官方 Images edits，参考图走 multipart。",
          model: "gpt-image-2.5-flare",
          baseUrl: "https://proxy.lan/v1",
          placeholder: "https://api.openai.com/v1",
          keyStatus: "钥匙串已有密钥（末四位 Xa7Q）。留空保存会保持原值。",
          lan: true,
          lanStatus: "已开放：http://192.168.1.24:51763。手机只提交任务，读不到密钥。访问码：482913",
        },
      },
      {
        name: "unknown provider id selects apimart",
        state: sampleState({ provider: "midjourney", lan: false, lanUrl: null, lanAccessCode: null }),
        expected: {
          provider: "apimart",
          engineHint: "异步 gpt-image-2，现有工作流。",
          model: "gpt-image-2",
          baseUrl: "",
          placeholder: "https://api.apimart.ai/v1",
          keyStatus: "钥匙串已有密钥（末四位 9f2c）。留空保存会保持原值。",
          lan: false,
          lanStatus: LAN_SHORT,
        },
      },
      {
        name: "no saved model or address; configured without last4",
        state: stateWith("ark", { model: "", baseUrl: "", configured: true, last4: null }),
        expected: {
          provider: "ark",
          engineHint: "火山方舟 Seedream，同步返回。",
          model: "doubao-seedream-4-0-250828",
          baseUrl: "",
          placeholder: "https://ark.cn-beijing.volces.com/api/v3",
          keyStatus: "钥匙串已有密钥（末四位 ****）。留空保存会保持原值。",
          lan: true,
          lanStatus: "已开放：http://192.168.1.24:51763。手机只提交任务，读不到密钥。访问码：482913",
        },
      },
      {
        name: "LAN on without an address; custom endpoint without a key",
        state: sampleState({ provider: "custom", lanUrl: null }),
        expected: {
          provider: "custom",
          engineHint: "OpenAI Images /images/edits 形态，不是 APIMart 异步协议。",
          model: "gpt-image-1",
          baseUrl: "",
          placeholder: "https://api.example.com/v1",
          keyStatus: NO_KEY,
          lan: true,
          lanStatus: LAN_SHORT,
        },
      },
    ];
    for (const { name, state, expected } of cases) {
      await withPage(showing(state), async (page) => {
        assert.deepEqual(await page.eval(READ_FORM), { ...base, ...expected }, name);
        assert.deepEqual(await page.calls(), [{ cmd: "get_desktop_state", args: {} }], name);
      });
    }
  });

  test("choosing another provider empties the key and the test line and repaints from the snapshot", async () => {
    const state = withProvider(stateWith("openai"), "gemini", {
      model: "gemini-3-pro-image",
      baseUrl: "https://gemini.proxy/v1beta",
    });
    const plan = { ...showing(state), test_provider: [{ value: { ok: true, message: "可用" } }] };
    await withPage(plan, async (page) => {
      await page.click("#api-key");
      await page.type("sk-typed-but-not-saved");
      await page.click("#test-key");
      assert.equal((await page.eval(READ_FORM)).testStatus, "可用");

      await page.click('input[name="provider"][value="gemini"]');
      const form = await page.eval(READ_FORM);
      assert.equal(form.provider, "gemini");
      assert.equal(form.apiKey, "");
      assert.equal(form.testStatus, "");
      assert.equal(form.engineHint, "Nano Banana / Gemini 图模。");
      assert.equal(form.model, "gemini-3-pro-image");
      assert.equal(form.baseUrl, "https://gemini.proxy/v1beta");
      assert.equal(form.placeholder, "https://generativelanguage.googleapis.com/v1beta");
      assert.equal(form.keyStatus, NO_KEY);

      // Back to a provider that has a key: its own fields, nothing sent.
      await page.click('input[name="provider"][value="apimart"]');
      const back = await page.eval(READ_FORM);
      assert.equal(back.model, "gpt-image-2");
      assert.equal(back.keyStatus, "钥匙串已有密钥（末四位 9f2c）。留空保存会保持原值。");
      const commands = (await page.calls()).map((call) => call.cmd);
      assert.deepEqual(commands, ["get_desktop_state", "test_provider"]);
    });
  });

  // Save and clear share their flow: pending text, the call, then a refresh and the done text.
  const ACTIONS = [
    {
      name: "save",
      trigger: 'button[type="submit"]',
      pending: "正在保存…",
      done: "已保存，本机服务已重启。",
      // The texts go as typed: trimming is the shell's business.
      args: {
        provider: "gemini",
        apiKey: "  sk-new-key ",
        model: " gemini-3-pro-image",
        baseUrl: "https://g.proxy/v1beta ",
        lan: false,
        clearKey: false,
      },
    },
    {
      name: "clear",
      trigger: "#clear-key",
      pending: "正在清除…",
      done: "已清除此引擎密钥并重启服务。",
      args: {
        provider: "gemini",
        apiKey: "",
        model: " gemini-3-pro-image",
        baseUrl: "https://g.proxy/v1beta ",
        lan: false,
        clearKey: true,
      },
    },
  ];

  async function fillForm(page) {
    await page.click('input[name="provider"][value="gemini"]');
    await page.eval(`document.getElementById("model").select()`);
    await page.type(" gemini-3-pro-image");
    await page.press("Escape");
    await page.click("#base-url");
    await page.type("https://g.proxy/v1beta ");
    await page.click("#api-key");
    await page.type("  sk-new-key ");
    await page.click("#lan");
  }

  for (const action of ACTIONS) {
    test(`${action.name}: sends the form, waits, then refreshes and reports`, async () => {
      const after = withProvider(stateWith("gemini"), "gemini", { configured: true, last4: "-key" });
      const plan = {
        get_desktop_state: [{ value: stateWith("openai") }, { value: after }],
        set_desktop_settings: [{ hold: true }],
      };
      await withPage(plan, async (page) => {
        await fillForm(page);
        await page.click(action.trigger);
        assert.equal((await page.eval(READ_FORM)).formStatus, action.pending);
        const calls = await page.calls();
        assert.deepEqual(calls.at(-1), { cmd: "set_desktop_settings", args: action.args });

        // Nothing is locked while the shell works: a second press is a second call.
        await page.click(action.trigger);
        const setCalls = (await page.calls()).filter((call) => call.cmd === "set_desktop_settings");
        assert.equal(setCalls.length, 2);

        await page.release("set_desktop_settings", { value: after });
        const form = await page.eval(READ_FORM);
        assert.equal(form.formStatus, action.done);
        assert.equal(form.apiKey, "");
        assert.equal(form.provider, "gemini");
        assert.equal(form.keyStatus, "钥匙串已有密钥（末四位 -key）。留空保存会保持原值。");
        assert.equal((await page.calls()).at(-1).cmd, "get_desktop_state");
      });
    });

    test(`${action.name}: a failure is shown and the typed fields stay`, async () => {
      const cases = [
        {
          failing: "set_desktop_settings",
          plan: { set_desktop_settings: [{ error: "无法写入 desktop.json：磁盘已满" }] },
          message: "无法写入 desktop.json：磁盘已满",
          refreshed: false,
        },
        {
          // The change went through, so the key field is emptied; the refresh failed.
          failing: "get_desktop_state",
          plan: {
            get_desktop_state: [{ value: stateWith("openai") }, { error: "读取设置失败" }],
            set_desktop_settings: [{ value: null }],
          },
          message: "读取设置失败",
          refreshed: true,
        },
      ];
      for (const { failing, plan, message, refreshed } of cases) {
        await withPage({ ...showing(stateWith("openai")), ...plan }, async (page) => {
          await fillForm(page);
          await page.click(action.trigger);
          const form = await page.eval(READ_FORM);
          assert.equal(form.formStatus, message, failing);
          assert.equal(form.apiKey, refreshed ? "" : "  sk-new-key ", failing);
          assert.equal(form.model, " gemini-3-pro-image", failing);
          assert.equal(form.baseUrl, "https://g.proxy/v1beta ", failing);
          assert.equal(form.provider, "gemini", failing);
          const reads = (await page.calls()).filter((call) => call.cmd === "get_desktop_state");
          assert.equal(reads.length, refreshed ? 2 : 1, failing);
        });
      }
    });
  }

  test("Enter in a text field saves while the model list is closed", async () => {
    const plan = { ...showing(stateWith("openai")), set_desktop_settings: [{ hold: true }] };
    await withPage(plan, async (page) => {
      await page.click("#base-url");
      await page.type("not a url");
      await page.press("Enter");
      const calls = await page.calls();
      assert.equal(calls.at(-1).cmd, "set_desktop_settings");
      assert.equal(calls.at(-1).args.baseUrl, "not a url");
      assert.equal((await page.eval(READ_FORM)).formStatus, "正在保存…");
    });
  });

  test("test connection: pending text, the typed values, then the answer in test-status", async () => {
    const cases = [
      { reply: { value: { ok: true, message: "连接正常。" } }, expected: "连接正常。" },
      { reply: { value: { ok: true } }, expected: "密钥有效。" },
      { reply: { value: { ok: true, message: "" } }, expected: "密钥有效。" },
      { reply: { error: "Incorrect API key provided" }, expected: "Incorrect API key provided" },
      { reply: { error: "本机服务尚未启动。" }, expected: "本机服务尚未启动。" },
    ];
    for (const { reply, expected } of cases) {
      const plan = { ...showing(stateWith("ark")), test_provider: [{ hold: true }] };
      await withPage(plan, async (page) => {
        await page.click("#base-url");
        await page.type(" https://ark.proxy/api/v3");
        await page.click("#api-key");
        await page.type("ark-key ");
        await page.click("#test-key");
        assert.equal((await page.eval(READ_FORM)).testStatus, "正在探测密钥…");
        assert.deepEqual((await page.calls()).at(-1), {
          cmd: "test_provider",
          args: {
            provider: "ark",
            apiKey: "ark-key ",
            model: "doubao-seedream-4-0-250828",
            baseUrl: " https://ark.proxy/api/v3",
          },
        });
        await page.release("test_provider", reply);
        const form = await page.eval(READ_FORM);
        assert.equal(form.testStatus, expected);
        assert.equal(form.formStatus, "");
        // Testing stores nothing and keeps what was typed.
        assert.equal(form.apiKey, "ark-key ");
        assert.equal((await page.calls()).length, 2);
      });
    }
  });

  test("open data folder: quiet on success, the error in form-status otherwise", async () => {
    const cases = [
      { reply: { value: null }, expected: "" },
      { reply: { error: "无法打开数据文件夹：xdg-open 不存在" }, expected: "无法打开数据文件夹：xdg-open 不存在" },
    ];
    for (const { reply, expected } of cases) {
      await withPage({ ...showing(stateWith("openai")), open_data_dir: [reply] }, async (page) => {
        await page.click("#open-data");
        assert.deepEqual((await page.calls()).at(-1), { cmd: "open_data_dir", args: {} });
        assert.equal((await page.eval(READ_FORM)).formStatus, expected);
      });
    }
  });

  // --- model combobox ---

  const COMBOBOX_CASES = [
    {
      name: "focus lists every suggestion with the exact match active",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"]],
      expected: { open: true, items: OPENAI_STYLE, active: 5, value: "gpt-image-1" },
    },
    {
      name: "typing a fragment filters, nothing active",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["replace", "flare"]],
      expected: { open: true, items: ["gpt-image-2.6-flare", "gpt-image-2.5-flare"], active: -1 },
    },
    {
      name: "a full name in capitals is the active match",
      provider: "openai",
      model: "",
      steps: [["click", "#model"], ["replace", "GPT-IMAGE-1"]],
      expected: { open: true, items: ["gpt-image-1"], active: 0, value: "GPT-IMAGE-1" },
    },
    {
      name: "apimart: one suggestion on focus",
      provider: "apimart",
      model: "my-model",
      steps: [["click", "#model"]],
      expected: { open: true, items: ["gpt-image-2"], active: -1 },
    },
    {
      name: "apimart: text that matches nothing closes the list",
      provider: "apimart",
      model: "",
      steps: [["click", "#model"], ["replace", "zzz"]],
      expected: { open: false, items: [], active: -1, value: "zzz" },
    },
    {
      name: "Arrow Up on a closed list with an unknown model opens at the last suggestion",
      provider: "openai",
      model: "house-model",
      steps: [["click", "#model"], ["key", "Escape"], ["key", "ArrowUp"]],
      expected: { open: true, items: OPENAI_STYLE, active: 5 },
    },
    {
      name: "Arrow Up on a closed list keeps a matching model active",
      provider: "openai",
      model: "gpt-image-2",
      steps: [["click", "#model"], ["key", "Escape"], ["key", "ArrowUp"]],
      expected: { open: true, items: OPENAI_STYLE, active: 4 },
    },
    {
      name: "Arrow Down on a closed list with an unknown model opens at the first suggestion",
      provider: "gemini",
      model: "house-model",
      steps: [["click", "#model"], ["key", "Escape"], ["key", "ArrowDown"]],
      expected: { open: true, active: 0 },
    },
    {
      name: "Arrow Down on the last suggestion wraps to the first",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["key", "ArrowDown"]],
      expected: { open: true, active: 0, value: "gpt-image-1" },
    },
    {
      name: "Arrow Up on the first suggestion wraps to the last",
      provider: "ark",
      model: "",
      steps: [["click", "#model"], ["key", "ArrowDown"], ["key", "ArrowUp"]],
      expected: { open: true, active: 2 },
    },
    {
      name: "Enter on an open list takes the active item and does not save",
      provider: "openai",
      model: "",
      steps: [["click", "#model"], ["replace", "flare"], ["key", "ArrowDown"], ["key", "ArrowDown"], ["key", "Enter"]],
      expected: { open: false, items: [], active: -1, value: "gpt-image-2.5-flare", saves: [] },
    },
    {
      name: "Enter on an open list without an active item only closes it",
      provider: "openai",
      model: "",
      steps: [["click", "#model"], ["replace", "flare"], ["key", "Enter"]],
      expected: { open: false, value: "flare", saves: [] },
    },
    {
      name: "Enter on a closed list saves",
      provider: "openai",
      model: "",
      steps: [["click", "#model"], ["replace", "flare"], ["key", "ArrowDown"], ["key", "Enter"], ["key", "Enter"]],
      expected: { open: false, value: "gpt-image-2.6-flare", saves: ["gpt-image-2.6-flare"] },
    },
    {
      name: "Escape closes the list and keeps the text",
      provider: "openai",
      model: "gpt-image-2",
      steps: [["click", "#model"], ["key", "Escape"]],
      expected: { open: false, items: [], value: "gpt-image-2", focused: "model" },
    },
    {
      name: "clicking the focused field reopens a closed list",
      provider: "openai",
      model: "gpt-image-2",
      steps: [["click", "#model"], ["key", "Escape"], ["click", "#model"]],
      expected: { open: true, items: OPENAI_STYLE, active: 4 },
    },
    {
      name: "pointer over an option makes it active, the focus stays in the field",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["hover", "#model-option-2"]],
      expected: { open: true, active: 2, focused: "model" },
    },
    {
      name: "clicking an option takes it and closes the list",
      provider: "gemini",
      model: "",
      steps: [["click", "#model"], ["click", "#model-option-1"]],
      expected: { open: false, value: "gemini-3-pro-image", focused: "model", saves: [] },
    },
    {
      name: "leaving the field closes the list",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["key", "Tab"]],
      expected: { open: false, focused: "base-url" },
    },
    {
      name: "a pointer press outside the combobox closes the list",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["pointerdown", ".titlebar"]],
      expected: { open: false, focused: "model" },
    },
    {
      name: "a pointer press inside the combobox leaves it open",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["pointerdown", "#model-option-0"]],
      expected: { open: true, active: 5 },
    },
    {
      name: "keys are left to the input method while it composes",
      provider: "openai",
      model: "gpt-image-2",
      steps: [["click", "#model"], ["composing", "ArrowDown"], ["composing", "Escape"], ["composing", "Enter"]],
      expected: { open: true, active: 4, saves: [], notPrevented: 3 },
    },
    {
      name: "choosing another provider closes the list",
      provider: "openai",
      model: "gpt-image-1",
      steps: [["click", "#model"], ["check", "gemini"]],
      expected: { open: false, value: "gemini-2.5-flash-image" },
    },
  ];

  async function runStep(page, [kind, arg]) {
    switch (kind) {
      case "click":
        return page.click(arg);
      case "hover":
        return page.hover(arg);
      case "key":
        return page.press(arg);
      case "replace":
        await page.eval(`document.getElementById("model").select()`);
        return page.type(arg);
      case "check":
        await page.eval(`(() => {
          const radio = document.querySelector('input[name="provider"][value=${JSON.stringify(arg)}]');
          radio.checked = true;
          radio.dispatchEvent(new Event("change", { bubbles: true }));
        })()`);
        return page.settle();
      case "pointerdown":
        return page.eval(`document.querySelector(${JSON.stringify(arg)})
          .dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }))`);
      case "composing":
        // Counts the keys that the page left alone.
        return page.eval(`(() => {
          const key = ${JSON.stringify(arg)};
          const event = new KeyboardEvent("keydown", { key, isComposing: true, bubbles: true, cancelable: true });
          document.getElementById("model").dispatchEvent(event);
          window.__notPrevented = (window.__notPrevented || 0) + (event.defaultPrevented ? 0 : 1);
        })()`);
      default:
        throw new Error(`unknown step ${kind}`);
    }
  }

  for (const { name, provider, model, steps, expected } of COMBOBOX_CASES) {
    test(`model list: ${name}`, async () => {
      const plan = { ...showing(stateWith(provider, { model })), set_desktop_settings: [{ hold: true }] };
      await withPage(plan, async (page) => {
        for (const step of steps) await runStep(page, step);
        const list = await page.eval(READ_LIST);
        const { notPrevented, ...wanted } = expected;
        const seen = Object.fromEntries(Object.keys(wanted).map((key) => [key, list[key]]));
        assert.deepEqual(seen, wanted);
        // Whatever the case, the list and its ARIA state agree.
        assert.ok(list.wellFormed, "options carry id, class, role, index and value");
        assert.equal(list.shown, list.open, "a hidden list is not displayed");
        assert.equal(list.expanded, String(list.open));
        assert.ok(list.activeCount <= 1);
        assert.equal(list.descendant, list.active >= 0 ? `model-option-${list.active}` : null);
        if (!list.open) assert.deepEqual(list.items, []);
        if (notPrevented !== undefined) assert.equal(await page.eval("window.__notPrevented"), notPrevented);
      });
    });
  }

  test("the shell's content security policy is in force and the page keeps to it", async () => {
    await withPage(showing(stateWith("openai")), async (page) => {
      assert.equal(await page.eval(`document.querySelectorAll("script:not([src])").length`), 0);
      // An inline script is refused, so the silence of the other cases means something.
      await page.eval(`(() => {
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true";
        document.body.append(script);
      })()`);
      await page.settle();
      assert.equal(await page.eval("window.__inlineRan === true"), false);
      const violations = await page.eval("window.__test.violations.splice(0)");
      assert.equal(violations.length, 1);
      assert.match(violations[0], /^script-src/);
    });
  });
});
