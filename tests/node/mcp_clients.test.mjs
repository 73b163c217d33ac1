// The official MCP TypeScript client against the real binary, over both of its transports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
  return { env, httpPort };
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

test('SSE client transport: initialize and list the tools', { timeout: 60000 }, async (t) => {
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
  assert.deepEqual(client.getServerVersion(), { name: 'corvane-core', version: '3.1.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  await checkTools(client, httpPort);
  await client.close();

  const refused = new Client({ name: 'corvane-node-test', version: '1.0.0' });
  const wrongToken = new SSEClientTransport(new URL(`http://127.0.0.1:${httpPort}/sse`), {
    requestInit: { headers: { Authorization: 'Bearer not-the-secret' } },
  });
  await assert.rejects(refused.connect(wrongToken), /401|Unauthorized/);
});

test('stdio client transport: initialize and list the tools', { timeout: 60000 }, async (t) => {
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
  assert.deepEqual(client.getServerVersion(), { name: 'corvane-core', version: '4.0.0' });
  // serve mode runs the HTTP server in the background, so the same catalogue is there too.
  await waitForHealth(httpPort, { exitCode: null });
  await checkTools(client, httpPort);
  await client.close();
});
