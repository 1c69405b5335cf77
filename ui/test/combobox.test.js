// The model combobox's pure functions, loaded without a page.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  computeModelCombobox,
  filterModelOptions,
  findExactModelIndex,
  getModelOptions,
  MODEL_OPTIONS,
  moveActiveIndex,
} from "../settings.js";

const OPENAI_STYLE = [
  "gpt-image-2.6-sunburst",
  "gpt-image-2.6-flare",
  "gpt-image-2.5-sunburst",
  "gpt-image-2.5-flare",
  "gpt-image-2",
  "gpt-image-1",
];

test("suggestions per provider, in order", () => {
  const cases = [
    ["apimart", ["gpt-image-2"]],
    ["openai", OPENAI_STYLE],
    ["custom", OPENAI_STYLE],
    [
      "gemini",
      [
        "gemini-nano-banana-2.1",
        "gemini-3-pro-image",
        "gemini-3.1-flash-lite-image",
        "gemini-2.5-flash-image",
      ],
    ],
    [
      "ark",
      [
        "doubao-seedream-5-0-pro-260628",
        "doubao-seedream-5-0-flash-260915",
        "doubao-seedream-4-0-250828",
      ],
    ],
    ["midjourney", []],
    ["OPENAI", []],
    ["", []],
    [undefined, []],
    // Inherited names are not providers.
    ["constructor", []],
    ["__proto__", []],
    ["toString", []],
  ];
  for (const [provider, expected] of cases) {
    assert.deepEqual(getModelOptions(provider), expected, String(provider));
  }
});

test("suggestion lists are read-only and handed out as fresh copies", () => {
  assert.ok(Object.isFrozen(MODEL_OPTIONS));
  for (const list of Object.values(MODEL_OPTIONS)) assert.ok(Object.isFrozen(list));
  assert.equal(MODEL_OPTIONS.openai, MODEL_OPTIONS.custom, "openai and custom share one list");

  const copy = getModelOptions("gemini");
  assert.notEqual(copy, MODEL_OPTIONS.gemini);
  copy.length = 0;
  assert.equal(getModelOptions("gemini").length, 4);
});

test("findExactModelIndex matches the whole value, ignoring case", () => {
  const options = ["gpt-image-2", "gpt-image-1", "GPT-IMAGE-1"];
  const cases = [
    ["gpt-image-1", 1],
    ["GPT-Image-1", 1],
    ["gpt-image-2", 0],
    ["gpt-image", -1],
    ["gpt-image-1 ", -1],
    ["", -1],
    [undefined, -1],
    [null, -1],
  ];
  for (const [value, expected] of cases) {
    assert.equal(findExactModelIndex(options, value), expected, JSON.stringify(value));
  }
  assert.equal(findExactModelIndex([], "gpt-image-1"), -1);
});

test("filterModelOptions keeps the suggestions that contain the query, in order", () => {
  const cases = [
    ["openai", "", OPENAI_STYLE],
    ["openai", undefined, OPENAI_STYLE],
    ["openai", "flare", ["gpt-image-2.6-flare", "gpt-image-2.5-flare"]],
    ["openai", "FLARE", ["gpt-image-2.6-flare", "gpt-image-2.5-flare"]],
    ["openai", "2.6", ["gpt-image-2.6-sunburst", "gpt-image-2.6-flare"]],
    ["openai", "GPT-IMAGE-1", ["gpt-image-1"]],
    ["custom", "sun", ["gpt-image-2.6-sunburst", "gpt-image-2.5-sunburst"]],
    ["gemini", "image", ["gemini-3-pro-image", "gemini-3.1-flash-lite-image", "gemini-2.5-flash-image"]],
    ["ark", "flash", ["doubao-seedream-5-0-flash-260915"]],
    ["apimart", "zzz", []],
    // Taken literally: a dot is not a wildcard and spaces are not trimmed.
    ["openai", "2x6", []],
    ["openai", " flare", []],
    ["nobody", "", []],
  ];
  for (const [provider, query, expected] of cases) {
    assert.deepEqual(filterModelOptions(provider, query), expected, `${provider} ${query}`);
  }
});

test("computeModelCombobox: items, active exact match and open state", () => {
  const cases = [
    // Focus shows every suggestion whatever the text, the exact match highlighted.
    {
      args: ["openai", "gpt-image-1", "focus"],
      expected: { items: OPENAI_STYLE, activeIndex: 5, open: true },
    },
    {
      args: ["openai", "my-own-model", "focus"],
      expected: { items: OPENAI_STYLE, activeIndex: -1, open: true },
    },
    {
      args: ["apimart", "", "focus"],
      expected: { items: ["gpt-image-2"], activeIndex: -1, open: true },
    },
    // Filter is the default mode.
    {
      args: ["openai", "flare"],
      expected: { items: ["gpt-image-2.6-flare", "gpt-image-2.5-flare"], activeIndex: -1, open: true },
    },
    {
      args: ["openai", "GPT-IMAGE-1", "filter"],
      expected: { items: ["gpt-image-1"], activeIndex: 0, open: true },
    },
    {
      args: ["openai", "gpt-image-2", "filter"],
      expected: {
        items: [
          "gpt-image-2.6-sunburst",
          "gpt-image-2.6-flare",
          "gpt-image-2.5-sunburst",
          "gpt-image-2.5-flare",
          "gpt-image-2",
        ],
        activeIndex: 4,
        open: true,
      },
    },
    { args: ["apimart", "nothing-like-it"], expected: { items: [], activeIndex: -1, open: false } },
    { args: ["nobody", "", "focus"], expected: { items: [], activeIndex: -1, open: false } },
  ];
  for (const { args, expected } of cases) {
    assert.deepEqual(computeModelCombobox(...args), expected, args.join(" / "));
  }
});

test("moveActiveIndex wraps around and enters from the right end", () => {
  const cases = [
    // [current, count, delta, expected]
    [0, 0, 1, -1],
    [3, 0, -1, -1],
    [0, -2, 1, -1],
    [-1, 4, 1, 0],
    [-1, 4, 0, 0],
    [-1, 4, -1, 3],
    [7, 4, 1, 0],
    [4, 4, -1, 3],
    [0, 4, 1, 1],
    [3, 4, 1, 0],
    [0, 4, -1, 3],
    [2, 4, -1, 1],
    [2, 4, 0, 2],
    [0, 1, 1, 0],
    [0, 1, -1, 0],
    [1, 3, -5, 2],
    [1, 3, 7, 2],
    [1.5, 4, 1, 0],
    [NaN, 4, -1, 3],
  ];
  for (const [current, count, delta, expected] of cases) {
    assert.equal(moveActiveIndex(current, count, delta), expected, `${current} ${count} ${delta}`);
  }
});
