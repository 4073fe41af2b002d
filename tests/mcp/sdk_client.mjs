// The published Model Context Protocol client talking to the tool server, once
// over streamable HTTP with the bearer header and once through the helper's
// stdio bridge. Prints one JSON line per transport for the C++ test to check.
// Environment: MCP_SDK (a folder holding node_modules/@modelcontextprotocol/sdk),
// MCP_URL, MCP_TOKEN, MCP_HELPER.
const sdk = `${process.env.MCP_SDK}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

const calls = [
  ["find_passages", { question: "Who met at the harbour?" }],
  ["search_notes", { query: "harbour" }],
  ["read_note", { docId: "r1" }],
  ["list_notes", { limit: 2 }],
  ["list_sources", {}],
];

async function exercise(name, transport, versionOf) {
  const client = new Client({ name: "sdk-check", version: "1.0.0" });
  await client.connect(transport);
  const tools = (await client.listTools()).tools.map((t) => t.name);
  const results = {};
  for (const [tool, args] of calls) {
    const r = await client.callTool({ name: tool, arguments: args });
    results[tool] = { isError: r.isError, value: JSON.parse(r.content[0].text) };
  }
  const line = { transport: name, server: client.getServerVersion(), version: versionOf(), tools, results };
  await client.close();
  return line;
}

const url = new URL(process.env.MCP_URL);
const http = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${process.env.MCP_TOKEN}` } },
});
console.log(JSON.stringify(await exercise("http", http, () => http.protocolVersion)));

const stdio = new StdioClientTransport({
  command: process.env.MCP_HELPER,
  args: ["mcp-bridge", process.env.MCP_URL],
  env: { BRINDLEMOOR_MCP_TOKEN: process.env.MCP_TOKEN, PATH: process.env.PATH ?? "/usr/bin:/bin" },
});
console.log(JSON.stringify(await exercise("stdio", stdio, () => null)));
