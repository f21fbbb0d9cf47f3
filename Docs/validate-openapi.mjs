// Validates an OpenAPI document against the schema of its version, resolves every reference, and prints
// {"path": ["METHOD", ...]} for the operations it declares. Exit status 1 on any failure.
import { Validator } from "@seriousme/openapi-schema-validator";

const file = process.argv[2] ?? "openapi.yaml";
const validator = new Validator();
const result = await validator.validate(file);
if (!result.valid) {
    console.error(JSON.stringify(result.errors, null, 2));
    process.exit(1);
}
try {
    validator.resolveRefs();
} catch (error) {
    console.error(`unresolved reference: ${error.message}`);
    process.exit(1);
}
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const operations = {};
for (const [path, item] of Object.entries(validator.specification.paths ?? {})) {
    operations[path] = methods.filter((method) => method in item).map((method) => method.toUpperCase());
}
console.log(JSON.stringify(operations));
