// Validates an OpenAPI document against the schema of its version, resolves every reference, and prints
// {"path": ["METHOD", ...]} for the operations it declares, or with --document the whole document with
// every reference resolved, as JSON. Exit status 1 on any failure.
import { Validator } from "@seriousme/openapi-schema-validator";

const file = process.argv[2] ?? "openapi.yaml";
const validator = new Validator();
const result = await validator.validate(file);
if (!result.valid) {
    console.error(JSON.stringify(result.errors, null, 2));
    process.exit(1);
}
let document;
try {
    document = validator.resolveRefs();
} catch (error) {
    console.error(`unresolved reference: ${error.message}`);
    process.exit(1);
}
// Printed without process.exit(), which would cut a long write to a pipe short.
if (process.argv.includes("--document")) {
    console.log(JSON.stringify(document));
} else {
    const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
    const operations = {};
    for (const [path, item] of Object.entries(document.paths ?? {})) {
        operations[path] = methods.filter((method) => method in item).map((method) => method.toUpperCase());
    }
    console.log(JSON.stringify(operations));
}
