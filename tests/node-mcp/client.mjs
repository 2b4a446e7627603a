// Drives the agent server with the official MCP TypeScript client over the
// Streamable HTTP transport, the way an agent does, and prints what it was
// answered as one JSON object on standard output.
//
//   node client.mjs <endpoint url> <model path> <image path>
//
// Tool failures (JSON-RPC errors) are recorded, not thrown; any other failure
// ends the script with a message and exit code 1.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [url, modelPath, imagePath] = process.argv.slice(2);
if (!url || !modelPath || !imagePath) {
  console.error("usage: node client.mjs <endpoint url> <model path> <image path>");
  process.exit(2);
}

const client = new Client({ name: "kovi-test-agent", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));

// A recognition by a random test model runs to its token limit; on a machine
// busy with other tests that can take longer than the client's default minute.
const CALL_TIMEOUT_MS = 300_000;

async function call(name, args) {
  try {
    return await client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });
  } catch (error) {
    if (error instanceof McpError) return { error: { code: error.code, message: error.message } };
    throw error;
  }
}

try {
  await client.connect(transport);
  const out = {
    serverVersion: client.getServerVersion(),
    serverCapabilities: client.getServerCapabilities(),
    protocolVersion: transport.protocolVersion,
  };
  out.tools = (await client.listTools()).tools;
  out.statusBefore = await call("get_status", {});
  out.ocrBeforeLoad = await call("ocr_file", { image_path: imagePath });
  out.load = await call("load_model", { path: modelPath });
  out.statusAfter = await call("get_status", {});
  out.ocrFile = await call("ocr_file", { image_path: imagePath, task: "ocr" });
  out.ocrBase64 = await call("ocr_base64", { image_data: readFileSync(imagePath).toString("base64") });
  out.missingImage = await call("ocr_file", { image_path: imagePath + ".absent" });
  out.ping = await client.ping();
  await client.close();
  process.stdout.write(JSON.stringify(out));
} catch (error) {
  console.error(`client failed: ${error?.stack ?? error}`);
  process.exit(1);
}
