'use strict';
// The provider test. This stand-in cannot reach the real image services, so it only
// judges whether the request looks usable: a known provider, a key of a plausible
// form, a valid endpoint address. It never echoes or logs the key.

const { PROVIDERS } = require('./config');

const MIN_KEY_LENGTH = 16;
const MAX_KEY_LENGTH = 512;

function isPlausibleKey(key) {
  return (
    key.length >= MIN_KEY_LENGTH &&
    key.length <= MAX_KEY_LENGTH &&
    /^[\x21-\x7e]+$/.test(key)
  );
}

function isHttpUrl(text) {
  try {
    const url = new URL(text);
    return (url.protocol === 'https:' || url.protocol === 'http:') && url.host !== '';
  } catch {
    return false;
  }
}

// Returns { status, value } for the reply; `value` has `message` or `error`.
function evaluateProbe(body) {
  const fields = ['apiKey', 'baseUrl', 'model', 'provider'];
  if (
    body === null ||
    typeof body !== 'object' ||
    Array.isArray(body) ||
    fields.some((f) => typeof body[f] !== 'string')
  ) {
    return { status: 400, value: { error: '请求格式不正确：需要 apiKey、baseUrl、model 和 provider。' } };
  }
  const id = body.provider.trim();
  if (!Object.prototype.hasOwnProperty.call(PROVIDERS, id)) {
    return { status: 400, value: { error: '不支持的服务商。' } };
  }
  const baseUrl = body.baseUrl.trim();
  if (baseUrl !== '' && !isHttpUrl(baseUrl)) {
    return { status: 400, value: { error: '接口地址无效，请填写 http 或 https 开头的完整地址。' } };
  }
  if (id === 'custom' && baseUrl === '') {
    return { status: 400, value: { error: '自定义服务商需要填写接口地址。' } };
  }
  const provider = PROVIDERS[id];
  const key = body.apiKey.trim();
  if (key === '') {
    return { status: 401, value: { error: `未填写 ${provider.name} 的 API Key。` } };
  }
  if (!isPlausibleKey(key)) {
    return { status: 401, value: { error: `${provider.name} 的 API Key 格式不正确。` } };
  }
  const model = body.model.trim().slice(0, 100);
  const what = model ? `${provider.name}（${model}）` : provider.name;
  return {
    status: 200,
    value: { ok: true, message: `API Key 格式有效（${what}）。本地替身服务不联网，未向服务商核实。` },
  };
}

module.exports = { evaluateProbe, isPlausibleKey, MIN_KEY_LENGTH };
