// Remote paths are POSIX paths; local ones come from the file manager as file URLs.

export function joinRemote(dir: string, name: string): string {
  if (dir === '' || dir === '.') return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export function parentRemote(path: string): string {
  if (path === '/' || path === '') return '/';
  const trimmed = path.endsWith('/') ? path.slice(0, -1) : path;
  const at = trimmed.lastIndexOf('/');
  if (at <= 0) return '/';
  return trimmed.slice(0, at);
}

// Whether a local path is the folder itself or lies below it (both as typed: no links are resolved).
export function isWithinFolder(path: string, folder: string): boolean {
  const trim = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
  const f = trim(folder);
  const p = trim(path);
  if (f === '' || p === '') return false;
  return p === f || p.startsWith(f === '/' ? '/' : `${f}/`);
}

export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const at = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}

// The local files of a drop: the file manager hands them over as a list of file URLs.
export function droppedPaths(uriList: string): string[] {
  return uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#') && l.startsWith('file://'))
    .map((l) => {
      const url = new URL(l);
      return decodeURIComponent(url.pathname);
    });
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// The first name of the form "name (n).ext" that is not taken, as browsers keep both a download and a file of
// its name. A leading dot starts no extension (".bashrc" gives ".bashrc (1)"); ".tar" stays with the extension
// after it ("a (1).tar.gz").
export function keptBothName(name: string, taken: ReadonlySet<string>): string {
  const ext = /(\.tar)?\.[^.]+$/.exec(name.slice(1))?.[0] ?? '';
  const stem = name.slice(0, name.length - ext.length);
  for (let n = 1; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
