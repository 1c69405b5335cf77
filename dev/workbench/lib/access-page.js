'use strict';
// The small form a phone on the LAN sees before it has entered the access code.
// Self-contained (inline style) because nothing else is served before admission.

function accessPage(wrongCode) {
  const note = wrongCode
    ? '<p class="err" role="alert">访问码不正确，请重新输入。</p>'
    : '<p class="hint">请输入 Quillory 设置中显示的局域网访问码。</p>';
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>输入访问码 · Quillory 工作台</title>
<style>
  body { margin: 0; min-height: 100vh; display: grid; place-items: center;
    font-family: "PingFang SC", "Noto Sans CJK SC", "Microsoft YaHei", sans-serif;
    background: linear-gradient(160deg, #f4f1ff, #eef6ff); color: #1f2333; }
  form { box-sizing: border-box; background: #fff; padding: 32px 28px; border-radius: 18px; width: min(360px, 86vw);
    box-shadow: 0 18px 50px rgba(60, 50, 140, .15); }
  h1 { font-size: 20px; margin: 0 0 6px; }
  .hint { color: #6b7086; font-size: 14px; margin: 0 0 18px; }
  .err { color: #c23b3b; font-size: 14px; margin: 0 0 18px; }
  input { width: 100%; box-sizing: border-box; font-size: 18px; padding: 12px 14px;
    border: 1px solid #d6d8e6; border-radius: 10px; letter-spacing: .12em; }
  button { margin-top: 14px; width: 100%; padding: 12px; font-size: 16px; border: 0;
    border-radius: 10px; color: #fff; background: linear-gradient(135deg, #6d5dfc, #4f8dfd); }
</style>
</head>
<body>
<form method="post" action="/access">
  <h1>Quillory 工作台</h1>
  ${note}
  <input name="code" type="password" autocomplete="off" autofocus required aria-label="访问码">
  <button type="submit">进入工作台</button>
</form>
</body>
</html>
`;
}

module.exports = { accessPage };
