'use strict';
// Reads the service's environment once at start. API keys are not kept here: only
// whether the active provider has one, so nothing secret can leak through the record.

const os = require('node:os');
const path = require('node:path');

const PROVIDERS = {
  apimart: { name: 'APIMart', keyVar: 'APIMART_API_KEY' },
  openai: { name: 'OpenAI', keyVar: 'OPENAI_API_KEY' },
  gemini: { name: 'Gemini', keyVar: 'GEMINI_API_KEY' },
  ark: { name: '火山方舟 Seedream', keyVar: 'ARK_API_KEY' },
  custom: { name: '自定义（OpenAI 兼容）', keyVar: 'ZOLVEK_CUSTOM_API_KEY' },
};

function normalizeProvider(id) {
  const key = typeof id === 'string' ? id.trim().toLowerCase() : '';
  return Object.prototype.hasOwnProperty.call(PROVIDERS, key) ? key : 'apimart';
}

// Returns the port number, or null when the text is not a port.
function parsePort(text) {
  if (text === undefined || text === '') return 0;
  if (!/^\d{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port <= 65535 ? port : null;
}

function endpointHost(baseUrl) {
  if (!baseUrl) return '';
  try {
    return new URL(baseUrl).host;
  } catch {
    return '';
  }
}

function isLoopbackHost(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

function readConfig(env) {
  const provider = normalizeProvider(env.ZOLVEK_PROVIDER);
  const baseUrl = env.ZOLVEK_API_BASE_URL || '';
  const host = env.LAN_HOST || '127.0.0.1';
  return {
    host,
    lan: !isLoopbackHost(host),
    port: parsePort(env.PORT),
    desktop: env.ZOLVEK_DESKTOP === '1',
    dataDir: env.ZOLVEK_DATA_DIR || path.join(os.tmpdir(), 'quillory-workbench', 'jobs'),
    accessCode: env.ZOLVEK_ACCESS_CODE || '',
    provider,
    providerName: PROVIDERS[provider].name,
    model: env.ZOLVEK_PROVIDER_MODEL || '',
    endpointHost: endpointHost(baseUrl),
    hasKey: Boolean(env[PROVIDERS[provider].keyVar]),
  };
}

module.exports = { PROVIDERS, normalizeProvider, parsePort, readConfig };
