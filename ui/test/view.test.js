// What the page shows for a snapshot, computed without a page.
import assert from "node:assert/strict";
import { test } from "node:test";

import { codeMadeAtText, errorText, keyStatusText, lanView, providerView } from "../settings.js";
import { sampleState, withProvider } from "./samples.js";

const NO_KEY = "还没有密钥。保存后只进钥匙串，不会写进任务文件。";
const LAN_SHORT =
  "默认只有这台 Mac 能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。";

test("provider fields: snapshot values, else the page defaults", () => {
  const state = withProvider(
    withProvider(sampleState(), "ark", { model: "", baseUrl: "" }),
    "openai",
    { model: "gpt-image-2.5-flare", baseUrl: "  https://proxy.lan/v1 " },
  );
  const cases = [
    {
      snapshot: state,
      provider: "openai",
      expected: {
        hint: "官方 Images edits，参考图走 multipart。",
        model: "gpt-image-2.5-flare",
        baseUrl: "  https://proxy.lan/v1 ",
        placeholder: "https://api.openai.com/v1",
        keyStatus: "钥匙串已有密钥（末四位 Xa7Q）。留空保存会保持原值。",
      },
    },
    {
      snapshot: state,
      provider: "ark",
      expected: {
        hint: "火山方舟 Seedream，同步返回。",
        model: "doubao-seedream-4-0-250828",
        baseUrl: "",
        placeholder: "https://ark.cn-beijing.volces.com/api/v3",
        keyStatus: NO_KEY,
      },
    },
    {
      snapshot: null,
      provider: "gemini",
      expected: {
        hint: "Nano Banana / Gemini 图模。",
        model: "gemini-2.5-flash-image",
        baseUrl: "",
        placeholder: "https://generativelanguage.googleapis.com/v1beta",
        keyStatus: NO_KEY,
      },
    },
    {
      snapshot: { provider: "custom", providers: {} },
      provider: "custom",
      expected: {
        hint: "OpenAI Images /images/edits 形态，不是 APIMart 异步协议。",
        model: "gpt-image-1",
        baseUrl: "",
        placeholder: "https://api.example.com/v1",
        keyStatus: NO_KEY,
      },
    },
    {
      snapshot: state,
      provider: "apimart",
      expected: {
        hint: "异步 gpt-image-2，现有工作流。",
        model: "gpt-image-2",
        baseUrl: "",
        placeholder: "https://api.apimart.ai/v1",
        keyStatus: "钥匙串已有密钥（末四位 9f2c）。留空保存会保持原值。",
      },
    },
  ];
  for (const { snapshot, provider, expected } of cases) {
    assert.deepEqual(providerView(snapshot, provider), expected, provider);
  }
});

test("key status: last four characters, or stars when the shell sent none", () => {
  const cases = [
    [{ configured: true, last4: "abcd" }, "钥匙串已有密钥（末四位 abcd）。留空保存会保持原值。"],
    [{ configured: true, last4: "密钥尾巴" }, "钥匙串已有密钥（末四位 密钥尾巴）。留空保存会保持原值。"],
    [{ configured: true, last4: "xyz" }, "钥匙串已有密钥（末四位 xyz）。留空保存会保持原值。"],
    [{ configured: true, last4: null }, "钥匙串已有密钥（末四位 ****）。留空保存会保持原值。"],
    [{ configured: true }, "钥匙串已有密钥（末四位 ****）。留空保存会保持原值。"],
    // An unconfigured provider never shows digits, whatever else arrived.
    [{ configured: false, last4: "abcd" }, NO_KEY],
    [null, NO_KEY],
    [undefined, NO_KEY],
  ];
  for (const [state, expected] of cases) {
    assert.equal(keyStatusText(state), expected, JSON.stringify(state));
  }
});

test("LAN line: open address and code only when sharing is on and an address is known", () => {
  const open = "已开放：http://192.168.1.24:51763。手机只提交任务，读不到密钥。";
  const cases = [
    [sampleState(), { text: open, accessCode: "482913" }],
    [sampleState({ lanAccessCode: null }), { text: open, accessCode: null }],
    [sampleState({ lanUrl: null }), { text: LAN_SHORT, accessCode: null }],
    [sampleState({ lanUrl: "" }), { text: LAN_SHORT, accessCode: null }],
    [sampleState({ lan: false, lanUrl: null, lanAccessCode: null }), { text: LAN_SHORT, accessCode: null }],
    // A stale address must not be shown while sharing is off.
    [sampleState({ lan: false }), { text: LAN_SHORT, accessCode: null }],
    [null, { text: LAN_SHORT, accessCode: null }],
  ];
  for (const [snapshot, expected] of cases) {
    assert.deepEqual(lanView(snapshot), expected, JSON.stringify(snapshot?.lanUrl));
  }
});

test("code time: the stored UTC time in the page's zone, nothing for anything else", () => {
  const cases = [
    ["2026-12-15T09:30:05Z", 0, "生成于 2026-12-15 09:30"],
    ["2026-12-15T09:30:05Z", -480, "生成于 2026-12-15 17:30"], // UTC+8
    ["2026-12-31T20:00:00Z", -480, "生成于 2027-01-01 04:00"],
    ["2026-01-01T03:00:00Z", 300, "生成于 2025-12-31 22:00"], // UTC-5
    ["2026-12-15 09:30:05", 0, null],
    ["2026-13-45T99:99:99Z", 0, null],
    ["", 0, null],
    [null, 0, null],
    [1765791005, 0, null],
  ];
  for (const [value, offset, expected] of cases) {
    assert.equal(codeMadeAtText(value, offset), expected, String(value));
  }
});

test("error text: a message when there is one, else the value as text", () => {
  const cases = [
    ["本机服务尚未启动。", "本机服务尚未启动。"],
    [new Error("桌面桥接不可用"), "桌面桥接不可用"],
    [new TypeError("boom"), "boom"],
    [{ message: "从对象来" }, "从对象来"],
    [{ message: 42 }, "[object Object]"],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
  ];
  for (const [error, expected] of cases) {
    assert.equal(errorText(error), expected, String(expected));
  }
});
