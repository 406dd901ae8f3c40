// Compiles every tool's input schema with ajv in strict mode and reports, for each case read
// from standard input ({"tools": [...], "cases": [[tool, arguments], ...]}), whether the
// schema admits the arguments: one line "true" or "false" per case. A schema that does not
// compile ends the run with status 2.
import Ajv from "ajv";

const input = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => { text += chunk; });
  process.stdin.on("end", () => resolve(text));
}));

const ajv = new Ajv({ strict: true, allowUnionTypes: true });
const validators = new Map();
for (const tool of input.tools) {
  try {
    validators.set(tool.name, ajv.compile(tool.inputSchema));
  } catch (error) {
    console.error(`${tool.name}: ${error.message}`);
    process.exit(2);
  }
}
for (const [name, args] of input.cases) {
  const validate = validators.get(name);
  if (!validate) {
    console.error(`no tool ${name}`);
    process.exit(2);
  }
  console.log(validate(args) ? "true" : "false");
}
