// Settings page: provider, model, endpoint, API key and LAN sharing.
// The page keeps no state of its own: every value comes from get_desktop_state and
// every change goes through set_desktop_settings. The top half is pure (loaded by the
// tests without a page); the page is wired only when a document is present.

export const PROVIDER_IDS = Object.freeze(["apimart", "openai", "gemini", "ark", "custom"]);

// The endpoint is only ever a placeholder; an empty base-url means "use the default".
export const DEFAULTS = Object.freeze({
  apimart: Object.freeze({
    model: "gpt-image-2",
    endpoint: "https://api.apimart.ai/v1",
    hint: "异步 gpt-image-2，现有工作流。",
  }),
  openai: Object.freeze({
    model: "gpt-image-1",
    endpoint: "https://api.openai.com/v1",
    hint: "官方 Images edits，参考图走 multipart。",
  }),
  gemini: Object.freeze({
    model: "gemini-2.5-flash-image",
    endpoint: "https://generativelanguage.googleapis.com/v1beta",
    hint: "Nano Banana / Gemini 图模。",
  }),
  ark: Object.freeze({
    model: "doubao-seedream-4-0-250828",
    endpoint: "https://ark.cn-beijing.volces.com/api/v3",
    hint: "火山方舟 Seedream，同步返回。",
  }),
  custom: Object.freeze({
    model: "gpt-image-1",
    endpoint: null,
    hint: "OpenAI Images /images/edits 形态，不是 APIMart 异步协议。",
  }),
});

export const CUSTOM_ENDPOINT_EXAMPLE = "https://api.example.com/v1";

const OPENAI_STYLE_MODELS = Object.freeze([
  "gpt-image-2.6-sunburst",
  "gpt-image-2.6-flare",
  "gpt-image-2.5-sunburst",
  "gpt-image-2.5-flare",
  "gpt-image-2",
  "gpt-image-1",
]);

export const MODEL_OPTIONS = Object.freeze({
  apimart: Object.freeze(["gpt-image-2"]),
  openai: OPENAI_STYLE_MODELS,
  gemini: Object.freeze([
    "gemini-nano-banana-2.1",
    "gemini-3-pro-image",
    "gemini-3.1-flash-lite-image",
    "gemini-2.5-flash-image",
  ]),
  ark: Object.freeze([
    "doubao-seedream-5-0-pro-260628",
    "doubao-seedream-5-0-flash-260915",
    "doubao-seedream-4-0-250828",
  ]),
  custom: OPENAI_STYLE_MODELS,
});

export const LAN_HINT = "默认只有这台 Mac 能打开工作台。开启局域网访问后，同一局域网里的手机凭局域网访问码即可使用。";
export const LAN_CODE_LABEL = "访问码：";
export const BRIDGE_MISSING = "桌面桥接不可用";

// Own keys only: ids such as "constructor" must not reach Object.prototype.
function known(table, provider) {
  return typeof provider === "string" && Object.hasOwn(table, provider);
}

const lower = (text) => String(text).toLowerCase();

export function getModelOptions(provider) {
  return known(MODEL_OPTIONS, provider) ? [...MODEL_OPTIONS[provider]] : [];
}

export function findExactModelIndex(options, value) {
  if (value === undefined || value === null || value === "") return -1;
  const wanted = lower(value);
  return options.findIndex((option) => lower(option) === wanted);
}

export function filterModelOptions(provider, query) {
  const options = getModelOptions(provider);
  if (query === undefined || query === null || query === "") return options;
  const wanted = lower(query);
  return options.filter((option) => lower(option).includes(wanted));
}

export function computeModelCombobox(provider, value, mode = "filter") {
  const items = mode === "focus" ? getModelOptions(provider) : filterModelOptions(provider, value);
  return { items, activeIndex: findExactModelIndex(items, value), open: items.length > 0 };
}

export function moveActiveIndex(current, count, delta) {
  if (!(count > 0)) return -1;
  if (!Number.isInteger(current) || current < 0 || current >= count) return delta >= 0 ? 0 : count - 1;
  return (((current + delta) % count) + count) % count;
}

export function providerOrDefault(provider) {
  return PROVIDER_IDS.includes(provider) ? provider : "apimart";
}

export function endpointPlaceholder(provider) {
  const defaults = DEFAULTS[providerOrDefault(provider)];
  return defaults.endpoint ?? CUSTOM_ENDPOINT_EXAMPLE;
}

// What the fields of one provider show, from the snapshot (or nothing yet).
export function providerView(snapshot, provider) {
  const id = providerOrDefault(provider);
  const state = snapshot?.providers?.[id] ?? null;
  const model = typeof state?.model === "string" && state.model !== "" ? state.model : DEFAULTS[id].model;
  return {
    hint: DEFAULTS[id].hint,
    model,
    baseUrl: typeof state?.baseUrl === "string" ? state.baseUrl : "",
    placeholder: endpointPlaceholder(id),
    keyStatus: keyStatusText(state),
  };
}

export function keyStatusText(state) {
  if (!state?.configured) return "还没有密钥。保存后只进钥匙串，不会写进任务文件。";
  const last4 = typeof state.last4 === "string" && state.last4 !== "" ? state.last4 : "****";
  return `钥匙串已有密钥（末四位 ${last4}）。留空保存会保持原值。`;
}

// The LAN line: the open address (and the access code, shown apart) or the default hint.
export function lanView(snapshot) {
  if (snapshot?.lan === true && typeof snapshot.lanUrl === "string" && snapshot.lanUrl !== "") {
    const code = typeof snapshot.lanAccessCode === "string" && snapshot.lanAccessCode !== "";
    return {
      text: `已开放：${snapshot.lanUrl}。手机只提交任务，读不到密钥。`,
      accessCode: code ? snapshot.lanAccessCode : null,
    };
  }
  return { text: LAN_HINT, accessCode: null };
}

// When the access code was made, in local time: "生成于 2026-12-15 17:30". `offsetMinutes` is
// the zone's offset as Date.getTimezoneOffset gives it (the page's own zone when left out).
// Nothing for a value that is not a stored time.
export function codeMadeAtText(value, offsetMinutes) {
  if (typeof value !== "string" || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(value)) {
    return null;
  }
  const time = Date.parse(value);
  if (Number.isNaN(time)) return null;
  const offset = offsetMinutes ?? new Date(time).getTimezoneOffset();
  const local = new Date(time - offset * 60000);
  const pad = (n) => String(n).padStart(2, "0");
  return (
    `生成于 ${local.getUTCFullYear()}-${pad(local.getUTCMonth() + 1)}-${pad(local.getUTCDate())} ` +
    `${pad(local.getUTCHours())}:${pad(local.getUTCMinutes())}`
  );
}

export function errorText(error) {
  if (error !== null && typeof error === "object" && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

// --- the page -------------------------------------------------------------------------

function mountSettingsPage(doc, win) {
  const byId = (id) => doc.getElementById(id);
  const form = byId("settings-form");
  const engineHint = byId("engine-hint");
  const combobox = byId("model-combobox");
  const model = byId("model");
  const listbox = byId("model-listbox");
  const baseUrl = byId("base-url");
  const apiKey = byId("api-key");
  const keyStatus = byId("key-status");
  const testStatus = byId("test-status");
  const lan = byId("lan");
  const lanStatus = byId("lan-status");
  const renewCode = byId("renew-code");
  const dataDir = byId("data-dir");
  const formStatus = byId("form-status");

  let snapshot = null;
  const list = { items: [], activeIndex: -1, open: false };

  async function invoke(cmd, args) {
    const bridge = win.quillory;
    if (!bridge || typeof bridge.invoke !== "function") throw new Error(BRIDGE_MISSING);
    return bridge.invoke(cmd, args);
  }

  function selectedProvider() {
    const radio = form.querySelector('input[name="provider"]:checked');
    return providerOrDefault(radio?.value);
  }

  // --- model combobox ---

  function optionAt(index) {
    return index >= 0 ? byId(`model-option-${index}`) : null;
  }

  function markActive(fromMouse) {
    for (const option of listbox.children) {
      option.setAttribute("aria-selected", String(Number(option.dataset.index) === list.activeIndex));
    }
    const active = optionAt(list.activeIndex);
    if (active) {
      model.setAttribute("aria-activedescendant", active.id);
      if (!fromMouse) active.scrollIntoView({ block: "nearest" });
    } else {
      model.removeAttribute("aria-activedescendant");
    }
  }

  function setActiveIndex(index, fromMouse = false) {
    list.activeIndex = index;
    markActive(fromMouse);
  }

  function closeList() {
    list.items = [];
    list.activeIndex = -1;
    list.open = false;
    listbox.replaceChildren();
    listbox.hidden = true;
    model.setAttribute("aria-expanded", "false");
    model.removeAttribute("aria-activedescendant");
  }

  function showList(mode) {
    const state = computeModelCombobox(selectedProvider(), model.value, mode);
    if (!state.open) {
      closeList();
      return;
    }
    Object.assign(list, state);
    listbox.replaceChildren(
      ...state.items.map((value, index) => {
        const option = doc.createElement("li");
        option.id = `model-option-${index}`;
        option.className = "combobox-option";
        option.setAttribute("role", "option");
        option.dataset.index = String(index);
        option.dataset.value = value;
        option.textContent = value;
        return option;
      }),
    );
    listbox.hidden = false;
    model.setAttribute("aria-expanded", "true");
    markActive(false);
  }

  function step(delta) {
    if (list.open) {
      setActiveIndex(moveActiveIndex(list.activeIndex, list.items.length, delta));
      return;
    }
    showList("focus");
    if (list.open && list.activeIndex < 0) setActiveIndex(delta > 0 ? 0 : list.items.length - 1);
  }

  model.addEventListener("focus", () => showList("focus"));
  model.addEventListener("click", () => {
    if (!list.open) showList("focus");
  });
  model.addEventListener("input", () => showList("filter"));
  model.addEventListener("blur", closeList);
  model.addEventListener("keydown", (event) => {
    // 229: WebKit's keydown that ends an input-method composition.
    if (event.isComposing || event.keyCode === 229) return;
    switch (event.key) {
      case "ArrowDown":
      case "ArrowUp":
        event.preventDefault();
        step(event.key === "ArrowDown" ? 1 : -1);
        break;
      case "Enter":
        // A closed list leaves Enter alone, so it submits the form.
        if (!list.open) return;
        event.preventDefault();
        if (list.activeIndex >= 0) model.value = list.items[list.activeIndex];
        closeList();
        break;
      case "Escape":
        if (!list.open) return;
        event.preventDefault();
        closeList();
        break;
    }
  });

  const optionOf = (event) => event.target.closest?.(".combobox-option") ?? null;
  // Keep the focus (and so the open list) on the input while an option is pressed.
  listbox.addEventListener("mousedown", (event) => event.preventDefault());
  listbox.addEventListener("mousemove", (event) => {
    const option = optionOf(event);
    const index = option ? Number(option.dataset.index) : -1;
    if (option && index !== list.activeIndex) setActiveIndex(index, true);
  });
  listbox.addEventListener("click", (event) => {
    const option = optionOf(event);
    if (!option) return;
    model.value = option.dataset.value;
    closeList();
  });
  doc.addEventListener("pointerdown", (event) => {
    if (list.open && !combobox.contains(event.target)) closeList();
  });

  // --- painting ---

  function paintProvider(provider) {
    const view = providerView(snapshot, provider);
    engineHint.textContent = view.hint;
    model.value = view.model;
    closeList();
    baseUrl.value = view.baseUrl;
    baseUrl.placeholder = view.placeholder;
    keyStatus.textContent = view.keyStatus;
  }

  function paintSnapshot(next) {
    snapshot = next;
    const provider = providerOrDefault(next?.provider);
    const radio = form.querySelector(`input[name="provider"][value="${provider}"]`);
    if (radio) radio.checked = true;
    paintProvider(provider);
    lan.checked = next?.lan === true;
    const view = lanView(next);
    lanStatus.textContent = view.text;
    if (view.accessCode !== null) {
      const code = doc.createElement("strong");
      code.className = "access-code";
      code.textContent = view.accessCode;
      lanStatus.append(LAN_CODE_LABEL, code);
      const madeAt = codeMadeAtText(next?.lanAccessCodeMadeAt);
      if (madeAt !== null) lanStatus.append(`（${madeAt}）`);
    }
    renewCode.hidden = view.accessCode === null;
    dataDir.textContent = `任务目录：${next?.dataDir ?? ""}`;
  }

  async function refresh() {
    paintSnapshot(await invoke("get_desktop_state", {}));
  }

  // --- form events ---

  form.addEventListener("change", (event) => {
    if (event.target.name !== "provider") return;
    apiKey.value = "";
    testStatus.textContent = "";
    paintProvider(selectedProvider());
  });

  // Save and clear: the key field is emptied only once the shell has taken the change.
  async function applySettings(args, pending, done) {
    formStatus.textContent = pending;
    try {
      await invoke("set_desktop_settings", args);
      apiKey.value = "";
      await refresh();
      formStatus.textContent = done;
    } catch (error) {
      formStatus.textContent = errorText(error);
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    applySettings(
      {
        provider: selectedProvider(),
        apiKey: apiKey.value,
        model: model.value,
        baseUrl: baseUrl.value,
        lan: lan.checked,
        clearKey: false,
      },
      "正在保存…",
      "已保存，本机服务已重启。",
    );
  });

  byId("clear-key").addEventListener("click", () => {
    applySettings(
      {
        provider: selectedProvider(),
        apiKey: "",
        model: model.value,
        baseUrl: baseUrl.value,
        lan: lan.checked,
        clearKey: true,
      },
      "正在清除…",
      "已清除此引擎密钥并重启服务。",
    );
  });

  byId("test-key").addEventListener("click", async () => {
    testStatus.textContent = "正在探测密钥…";
    try {
      const reply = await invoke("test_provider", {
        provider: selectedProvider(),
        apiKey: apiKey.value,
        model: model.value,
        baseUrl: baseUrl.value,
      });
      const message = reply?.message;
      testStatus.textContent = typeof message === "string" && message !== "" ? message : "密钥有效。";
    } catch (error) {
      testStatus.textContent = errorText(error);
    }
  });

  // A new code ends the old one and every phone signed in with it, once the service restarts.
  renewCode.addEventListener("click", async () => {
    formStatus.textContent = "正在更换访问码…";
    try {
      paintSnapshot(await invoke("renew_lan_access_code", {}));
      formStatus.textContent = "已换新访问码，旧访问码和已登录的手机都需重新输入。";
    } catch (error) {
      formStatus.textContent = errorText(error);
    }
  });

  byId("open-data").addEventListener("click", async () => {
    try {
      await invoke("open_data_dir", {});
    } catch (error) {
      formStatus.textContent = errorText(error);
    }
  });

  refresh().catch((error) => {
    formStatus.textContent = errorText(error);
  });
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  mountSettingsPage(document, window);
}
