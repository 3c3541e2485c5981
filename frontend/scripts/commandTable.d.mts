// Types of commandTable.mjs, for the tests that import it.
export interface FrontendCommand {
  // Each argument key, and whether the front end may leave it out.
  keys: Record<string, boolean>;
}
export interface CoreCommand {
  required: string[];
  optional: string[];
  synchronous: boolean;
}
export const commandsFile: string;
export function readFrontendCommands(file?: string): {
  commands: Record<string, FrontendCommand>;
  problems: string[];
};
export function compare(frontend: Record<string, FrontendCommand>, core: Record<string, CoreCommand>): string[];
