// Sample replies of the shell's commands, shaped as the shell sends them.

function provider(configured, last4, model, baseUrl = "") {
  return { configured, last4, model, baseUrl };
}

export function sampleState(overrides = {}) {
  return {
    provider: "openai",
    hasApiKey: true,
    providers: {
      apimart: provider(true, "9f2c", "gpt-image-2"),
      openai: provider(true, "Xa7Q", "gpt-image-1", ""),
      gemini: provider(false, null, "gemini-2.5-flash-image"),
      ark: provider(false, null, "doubao-seedream-4-0-250828"),
      custom: provider(false, null, "gpt-image-1"),
    },
    lan: true,
    lanUrl: "http://192.168.1.24:51763",
    lanAccessCode: "482913",
    dataDir: "/Users/lin/Library/Application Support/Quillory/jobs",
    workbenchUrl: "http://127.0.0.1:51763/",
    ...overrides,
  };
}

export function withProvider(state, id, fields) {
  return { ...state, providers: { ...state.providers, [id]: { ...state.providers[id], ...fields } } };
}
