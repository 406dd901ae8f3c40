// An independent MCP client (the official SDK's streamable HTTP transport) against the server
// at the URL given first: initialize, tools/list, ping, then a DELETE that ends the session.
// Prints one JSON object with what it saw on standard output.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const client = new Client({ name: "tessary-peer", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(url);
await client.connect(transport);
const seen = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  session: transport.sessionId,
};
seen.tools = (await client.listTools()).tools.map((tool) => tool.name);
seen.ping = await client.ping();
await transport.terminateSession();
seen.sessionAfter = transport.sessionId ?? null;
await client.close();
process.stdout.write(JSON.stringify(seen) + "\n");
