// The official MCP TypeScript client against the real binary, over both of its transports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.CORVANE_BINARY;
const secret = 'node-client-shared-secret';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForHealth(port, proc) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`corvane-core exited with ${proc.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/`);
      if (res.status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('corvane-core did not answer its health endpoint in time');
}

// A temporary home and free ports for one run of the binary.
async function environment(t) {
  const home = mkdtempSync(join(tmpdir(), 'corvane-node-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const httpPort = await freePort();
  const wsPort = await freePort();
  const env = {
    HOME: home,
    PATH: process.env.PATH ?? '',
    CORVANE_SHARED_SECRET: secret,
    CORVANE_MCP_HTTP_PORT: String(httpPort),
    CORVANE_EXTENSION_WS_PORT: String(wsPort),
  };
  return { env, httpPort, wsPort };
}

async function toolNames(httpPort) {
  const res = await fetch(`http://127.0.0.1:${httpPort}/api/mcp/tool-names`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 200);
  return res.json();
}

async function checkTools(client, httpPort) {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 29);
  assert.deepEqual(
    tools.map((t) => t.name),
    await toolNames(httpPort),
  );
  for (const tool of tools) {
    assert.match(tool.name, /^corvane_[a-z_]+$/);
    assert.equal(tool.inputSchema.type, 'object');
    assert.ok(tool.description.length > 0, tool.name);
  }
}

test('SSE client transport: initialize, ping and list the tools', { timeout: 60000 }, async (t) => {
  assert.ok(binary, 'CORVANE_BINARY names the binary');
  const { env, httpPort } = await environment(t);
  const proc = spawn(binary, ['start'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  t.after(async () => {
    if (proc.exitCode === null) {
      proc.kill('SIGINT');
      await exited;
    }
  });
  await waitForHealth(httpPort, proc);

  const client = new Client({ name: 'corvane-node-test', version: '1.0.0' });
  const transport = new SSEClientTransport(new URL(`http://127.0.0.1:${httpPort}/sse`), {
    requestInit: { headers: { Authorization: `Bearer ${secret}` } },
  });
  await client.connect(transport);
  // Closed on every way out: an open stream would keep the test running.
  t.after(() => client.close());
  assert.deepEqual(client.getServerVersion(), { name: 'corvane-core', version: '3.1.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});
  await checkTools(client, httpPort);

  const refused = new Client({ name: 'corvane-node-test', version: '1.0.0' });
  const wrongToken = new SSEClientTransport(new URL(`http://127.0.0.1:${httpPort}/sse`), {
    requestInit: { headers: { Authorization: 'Bearer not-the-secret' } },
  });
  await assert.rejects(refused.connect(wrongToken), /401|Unauthorized/);
});

test('stdio client transport: initialize, ping and list the tools', { timeout: 60000 }, async (t) => {
  assert.ok(binary, 'CORVANE_BINARY names the binary');
  const { env, httpPort } = await environment(t);
  const transport = new StdioClientTransport({
    command: binary,
    args: ['serve', '--transport', 'stdio'],
    env,
    stderr: 'inherit',
  });
  const client = new Client({ name: 'corvane-node-test', version: '1.0.0' });
  await client.connect(transport);
  // Closed on every way out: the client's end of standard input is what ends the core.
  t.after(() => client.close());
  assert.deepEqual(client.getServerVersion(), { name: 'corvane-core', version: '4.0.0' });
  assert.deepEqual(await client.ping(), {});
  // serve mode runs the HTTP server in the background, so the same catalogue is there too.
  await waitForHealth(httpPort, { exitCode: null });
  await checkTools(client, httpPort);
});

// A minimal stand-in for the extension on the link: a WebSocket client over a plain socket that
// sends the signed hello and answers every request with a signed reply of the given result.
function sign(payload, timestamp) {
  return createHmac('sha256', secret).update(`${timestamp}.${payload}`).digest('hex');
}

function frame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, masked]);
}

function fakeExtension(wsPort, resultFor) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(wsPort, '127.0.0.1');
    const key = randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0);
    let upgraded = false;
    const requests = [];
    sock.once('error', reject);
    sock.on('connect', () => {
      sock.write(
        `GET / HTTP/1.1\r\nHost: 127.0.0.1:${wsPort}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    const onMessage = (text) => {
      const req = JSON.parse(text);
      if (typeof req.action !== 'string') return;
      requests.push(req);
      const result = resultFor(req.action);
      const ts = Date.now();
      const signature = sign(JSON.stringify({ id: req.id, result }), ts);
      sock.write(frame(JSON.stringify({ id: req.id, result, signature, timestamp: ts })));
    };
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
        if (!head.startsWith('HTTP/1.1 101') || !head.includes(accept)) return reject(new Error(head));
        upgraded = true;
        buf = buf.subarray(end + 4);
        const ts = Date.now();
        const hello = { type: 'hello', agent: 'node-fake-extension', version: '0.0.0-test' };
        sock.write(frame(JSON.stringify({ ...hello, signature: sign(JSON.stringify(hello), ts), timestamp: ts })));
        resolve({ requests, close: () => sock.destroy() });
      }
      // Unfragmented server frames: text is handled, anything else is ignored.
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        if (buf.length < off + len) return;
        const opcode = buf[0] & 0x0f;
        const body = buf.subarray(off, off + len).toString();
        buf = buf.subarray(off + len);
        if (opcode === 1) onMessage(body);
      }
    });
  });
}

async function waitForExtension(httpPort) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const res = await fetch(`http://127.0.0.1:${httpPort}/`);
    if ((await res.json()).extensionConnected) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('the fake extension did not connect in time');
}

const tabsResult = { success: true, tabs: [{ id: 4, title: 'Example', url: 'https://example.com/' }] };

async function checkToolCall(client, ext, sessionPattern) {
  const res = await client.callTool({ name: 'corvane_list_tabs', arguments: {} });
  assert.deepEqual(res, { content: [{ type: 'text', text: JSON.stringify(tabsResult) }] });
  assert.equal(ext.requests.length, 1);
  assert.equal(ext.requests[0].action, 'listTabs');
  assert.match(ext.requests[0].params.sessionId, sessionPattern);
}

test('SSE client transport: a tool call reaches the extension', { timeout: 60000 }, async (t) => {
  const { env, httpPort, wsPort } = await environment(t);
  const proc = spawn(binary, ['start'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  t.after(async () => {
    if (proc.exitCode === null) {
      proc.kill('SIGINT');
      await exited;
    }
  });
  await waitForHealth(httpPort, proc);
  const ext = await fakeExtension(wsPort, () => tabsResult);
  t.after(() => ext.close());
  await waitForExtension(httpPort);

  const client = new Client({ name: 'corvane-node-test', version: '1.0.0' });
  await client.connect(
    new SSEClientTransport(new URL(`http://127.0.0.1:${httpPort}/sse`), {
      requestInit: { headers: { Authorization: `Bearer ${secret}` } },
    }),
  );
  await checkToolCall(client, ext, /^[0-9a-f]{32}$/);
  await client.close();
});

test('stdio client transport: a tool call reaches the extension', { timeout: 60000 }, async (t) => {
  const { env, httpPort, wsPort } = await environment(t);
  const transport = new StdioClientTransport({ command: binary, args: ['serve'], env, stderr: 'inherit' });
  const client = new Client({ name: 'corvane-node-test', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  await waitForHealth(httpPort, { exitCode: null });
  const ext = await fakeExtension(wsPort, () => tabsResult);
  t.after(() => ext.close());
  await waitForExtension(httpPort);
  await checkToolCall(client, ext, /^stdio-\d+$/);
});
