// Checks the front end's typed command list (the `Commands` interface of src/ipc/commands.ts) against the
// core's command table, so that a renamed command or argument key on either side fails a test instead of a
// call at run time.
//
//   node scripts/commandTable.mjs <orvterm_invoke>       asks the core for its table (--command-table)
//   node scripts/commandTable.mjs --table <file.json>    reads the table from a file
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = path.dirname(fileURLToPath(import.meta.url));
export const commandsFile = path.resolve(here, '../src/ipc/commands.ts');

// The framework answers these itself; they never reach the core's command table.
const frameworkPrefix = 'plugin:';

// Reads `Commands` through the type checker, so aliases such as `None` resolve as the compiler sees them.
// Returns { name: { keys: { key: optional } } } and the problems met while reading.
export function readFrontendCommands(file = commandsFile) {
  const options = { strict: true, noEmit: true, skipLibCheck: true, types: [], lib: ['lib.es2022.d.ts'] };
  const program = ts.createProgram([file], options);
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const problems = [];
  const commands = {};
  const decl = source?.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === 'Commands');
  if (!decl) return { commands, problems: [`${file}: no interface Commands`] };
  for (const command of checker.getPropertiesOfType(checker.getTypeAtLocation(decl))) {
    const name = command.getName();
    const argsSymbol = checker.getTypeOfSymbol(command).getProperty('args');
    if (!argsSymbol) {
      problems.push(`${name}: no args type`);
      continue;
    }
    const argsType = checker.getTypeOfSymbol(argsSymbol);
    if (!(argsType.flags & (ts.TypeFlags.Object | ts.TypeFlags.Intersection))) {
      problems.push(`${name}: args is not an object type (${checker.typeToString(argsType)})`);
      continue;
    }
    const keys = {};
    for (const key of checker.getPropertiesOfType(argsType))
      keys[key.getName()] = (key.flags & ts.SymbolFlags.Optional) !== 0;
    commands[name] = { keys };
  }
  return { commands, problems };
}

// Compares the two lists: every front-end command exists in the core, every key it sends is one the core
// declares, and every key the core requires is always sent.
export function compare(frontend, core) {
  const problems = [];
  for (const [name, { keys }] of Object.entries(frontend)) {
    if (name.startsWith(frameworkPrefix)) continue;
    const entry = core[name];
    if (!entry) {
      problems.push(`${name}: the front end calls it, but the core has no such command`);
      continue;
    }
    const required = new Set(entry.required);
    const declared = new Set([...entry.required, ...entry.optional]);
    for (const [key, optional] of Object.entries(keys)) {
      if (!declared.has(key)) problems.push(`${name}: the front end sends \`${key}\`, which the core does not read`);
      else if (optional && required.has(key))
        problems.push(`${name}: the front end may leave out \`${key}\`, which the core requires`);
    }
    for (const key of entry.required)
      if (!(key in keys)) problems.push(`${name}: the core requires \`${key}\`, which the front end does not send`);
  }
  return problems;
}

function coreTable(argv) {
  if (argv[0] === '--table' && argv[1]) return JSON.parse(readFileSync(argv[1], 'utf8'));
  if (argv.length === 1) return JSON.parse(execFileSync(argv[0], ['--command-table'], { encoding: 'utf8' }));
  throw new Error('usage: commandTable.mjs <orvterm_invoke> | --table <file.json>');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { commands, problems } = readFrontendCommands();
  problems.push(...compare(commands, coreTable(process.argv.slice(2))));
  const checked = Object.keys(commands).filter((n) => !n.startsWith(frameworkPrefix)).length;
  if (checked === 0) problems.push('no commands read from the front end');
  for (const p of problems) console.error(p);
  if (problems.length > 0) process.exit(1);
  console.log(`${checked} front-end commands match the core's command table`);
}
