// @vitest-environment node
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { describe, expect, onTestFinished, test } from 'vitest';
import { compare, readFrontendCommands, type CoreCommand, type FrontendCommand } from '../scripts/commandTable.mjs';

const core = (required: string[], optional: string[] = []): CoreCommand => ({ required, optional, synchronous: false });
const front = (keys: Record<string, boolean>): FrontendCommand => ({ keys });

describe('compare', () => {
  const table = {
    hosts_update: core(['id', 'host']),
    pty_spawn: core(['sessionId'], ['cwd']),
  };
  const cases: { what: string; frontend: Record<string, FrontendCommand>; want: string[] }[] = [
    { what: 'matching lists', frontend: { hosts_update: front({ id: false, host: false }) }, want: [] },
    {
      what: 'the core reading optional keys the front end always sends or leaves out',
      frontend: { pty_spawn: front({ sessionId: false }) },
      want: [],
    },
    { what: 'a key both sides take as optional', frontend: { pty_spawn: front({ sessionId: false, cwd: true }) }, want: [] },
    { what: 'a framework command', frontend: { 'plugin:app|name': front({}) }, want: [] },
    {
      what: 'a command the core lacks',
      frontend: { hosts_rename: front({}) },
      want: ['hosts_rename: the front end calls it, but the core has no such command'],
    },
    {
      what: 'a key renamed on the front end',
      frontend: { hosts_update: front({ hostId: false, host: false }) },
      want: [
        'hosts_update: the front end sends `hostId`, which the core does not read',
        'hosts_update: the core requires `id`, which the front end does not send',
      ],
    },
    {
      what: 'a required key the front end may leave out',
      frontend: { hosts_update: front({ id: true, host: false }) },
      want: ['hosts_update: the front end may leave out `id`, which the core requires'],
    },
  ];
  test.each(cases)('$what', ({ frontend, want }) => {
    expect(compare(frontend, table)).toEqual(want);
  });
});

describe('readFrontendCommands', () => {
  test('reads each command’s argument keys as the compiler resolves them', { timeout: 60_000 }, () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'commands-'));
    onTestFinished(() => rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'commands.ts');
    writeFileSync(
      file,
      `type None = Record<string, never>;
       type Opt<T> = T | null | undefined;
       type Ids = { sessionId: string };
       export interface Commands {
         plain: { args: None; result: null };
         mixed: { args: { id: string; note?: Opt<string> }; result: null };
         'quoted|name': { args: Ids & { cols: number }; result: number };
         loose: { args: any; result: null };
         missing: { result: null };
       }`,
    );
    const { commands, problems } = readFrontendCommands(file);
    expect(commands).toEqual({
      plain: { keys: {} },
      mixed: { keys: { id: false, note: true } },
      'quoted|name': { keys: { sessionId: false, cols: false } },
    });
    expect(problems).toEqual(['loose: args is not an object type (any)', 'missing: no args type']);

    writeFileSync(file, 'export interface Other { a: number }');
    expect(readFrontendCommands(file).problems).toEqual([`${file}: no interface Commands`]);
  });

  test('reads the application’s own list', { timeout: 60_000 }, () => {
    const { commands, problems } = readFrontendCommands();
    expect(problems).toEqual([]);
    expect(commands.hosts_update).toEqual({ keys: { id: false, host: false } });
    expect(commands.auth_await_callback).toEqual({ keys: { reauthOnly: true } });
  });
});
