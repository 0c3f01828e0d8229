// The start-up anchor: a stdio MCP server on the official TypeScript SDK (the version the
// end-to-end tests pin, from tests/e2e/node_modules) with 60 trivial tools of two arguments.
// bench/startup_bench.cpp starts it beside ours; run `scripts/setup` first.
import { McpServer } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/mcp.js';
import { StdioServerTransport } from '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';
import { z } from '../../tests/e2e/node_modules/zod/index.js';

const server = new McpServer({ name: 'anchor', version: '1.0.0' });
for (let i = 0; i < 60; ++i) {
  server.registerTool(
    `tool_${i}`,
    {
      description: `Trivial tool ${i}: adds two numbers.`,
      inputSchema: { a: z.number().describe('first'), b: z.number().describe('second') },
    },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }),
  );
}
await server.connect(new StdioServerTransport());
