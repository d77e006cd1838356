#!/usr/bin/env node
// Writes the program's third-party notices: the license files of the npm packages bundled into
// the web UI and the copyright files of the Debian packages that provide the native libraries
// the program links (or compiles in, for header-only libraries).
//
//   node scripts/third-party-notices.mjs OUT.txt WEBUI_DIR [FILE...]
//
// The npm packages are the ones webui/package-lock.json installs for running (not the build and
// test tools); each must ship a license file. Each FILE is a library or header the build uses;
// dpkg names the package that owns it, and its /usr/share/doc/<package>/copyright is included.
// Anything that cannot be accounted for fails the build: the notices must be complete.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const RULE = '='.repeat(80);
const LICENSE_FILE = /^(licen[cs]e|copying|notice|copyright)([.-].*)?$/i;

class NoticeError extends Error {}

function normalise(text) {
  return text.replace(/\r\n?/g, '\n').replace(/[ \t]+$/gm, '').replace(/^\n+|\n+$/g, '');
}

// ---- npm packages ---------------------------------------------------------------------------

function licenseName(pkg) {
  if (typeof pkg.license === 'string') return pkg.license;
  if (pkg.license && typeof pkg.license.type === 'string') return pkg.license.type;
  if (Array.isArray(pkg.licenses)) return pkg.licenses.map((l) => l.type ?? l).join(' OR ');
  return 'license not declared';
}

function homepage(pkg) {
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  return pkg.homepage ?? repo ?? '';
}

/** The packages the lock file installs for running the UI, each with its license files. */
function npmComponents(webuiDir) {
  const lockPath = join(webuiDir, 'package-lock.json');
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  if (!lock.packages) throw new NoticeError(`${lockPath}: no "packages" map (lock file version 2 or later needed)`);
  const out = [];
  for (const [key, entry] of Object.entries(lock.packages)) {
    if (!key.startsWith('node_modules/') && !key.includes('/node_modules/')) continue;
    if (entry.dev || entry.devOptional || entry.link) continue;
    const dir = join(webuiDir, key);
    if (!existsSync(join(dir, 'package.json'))) {
      if (entry.optional) continue; // an optional package for another platform
      throw new NoticeError(`${key} is not installed: run npm ci in ${webuiDir}`);
    }
    const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const files = readdirSync(dir)
      .filter((f) => LICENSE_FILE.test(f) && statSync(join(dir, f)).isFile())
      .sort();
    if (files.length === 0) throw new NoticeError(`npm package ${pkg.name} ships no license file (${dir})`);
    out.push({
      title: `${pkg.name} ${pkg.version} (${licenseName(pkg)})`,
      source: homepage(pkg),
      text: files.map((f) => normalise(readFileSync(join(dir, f), 'utf8'))).join('\n\n'),
    });
  }
  return out.sort((a, b) => a.title.localeCompare(b.title, 'en'));
}

// ---- Debian packages ------------------------------------------------------------------------

/** The other name of a path under the merged /usr, where dpkg may have it registered. */
function mergedUsrAlias(path) {
  const m = /^\/usr(\/(?:bin|sbin|lib|lib32|lib64|libx32)\/.*)$/.exec(path);
  if (m) return m[1];
  return /^\/(?:bin|sbin|lib|lib32|lib64|libx32)\//.test(path) ? `/usr${path}` : null;
}

function dpkgQuery(args) {
  const r = spawnSync('dpkg-query', args, { encoding: 'utf8' });
  if (r.error) throw new NoticeError(`dpkg-query could not run: ${r.error.message}`);
  return r.stdout;
}

/** path -> owning packages (without the architecture), for the paths dpkg knows. */
function owners(paths) {
  const found = new Map();
  if (paths.length === 0) return found;
  for (const line of dpkgQuery(['-S', ...paths]).split('\n')) {
    const sep = line.lastIndexOf(': ');
    if (sep < 0) continue;
    const packages = line
      .slice(0, sep)
      .split(', ')
      .map((p) => p.replace(/:.*$/, ''));
    found.set(line.slice(sep + 2), packages);
  }
  return found;
}

/** The Debian packages that provide `files`, each with its copyright file. */
function debianComponents(files) {
  const real = files.map((f) => {
    try {
      return realpathSync(f);
    } catch {
      throw new NoticeError(`${f} does not exist`);
    }
  });
  const unique = [...new Set(real)];
  const known = owners(unique);
  const aliases = unique.filter((p) => !known.has(p) && mergedUsrAlias(p)).map(mergedUsrAlias);
  const knownAliases = owners(aliases);
  const packages = new Set();
  for (const path of unique) {
    const owner = known.get(path) ?? knownAliases.get(mergedUsrAlias(path) ?? '');
    if (!owner) throw new NoticeError(`no Debian package owns ${path}`);
    for (const p of owner) packages.add(p);
  }
  const versions = new Map();
  for (const line of dpkgQuery(['-W', '-f=${Package} ${Version}\n', ...packages]).split('\n')) {
    const [name, version] = line.split(' ');
    if (name && version) versions.set(name, version);
  }
  // Packages built from one source often share one copyright file: list it once.
  const byText = new Map();
  for (const p of [...packages].sort()) {
    const file = `/usr/share/doc/${p}/copyright`;
    if (!existsSync(file)) throw new NoticeError(`Debian package ${p} has no ${file}`);
    const text = normalise(readFileSync(file, 'utf8'));
    const label = versions.has(p) ? `${p} ${versions.get(p)}` : p;
    const same = byText.get(text);
    if (same) same.labels.push(label);
    else byText.set(text, { labels: [label], file, text });
  }
  return [...byText.values()].map((c) => ({ title: c.labels.join(', '), source: c.file, text: c.text }));
}

// ---- the document ---------------------------------------------------------------------------

function renderNotices(npm, debian) {
  const section = (c) => [RULE, c.title, ...(c.source ? [c.source] : []), RULE, '', c.text, ''].join('\n');
  const list = (cs) => cs.map((c) => `  ${c.title}`).join('\n');
  return [
    'Third-party notices',
    '',
    'Brindlecrest includes the open-source components listed below. Each is used under its own',
    'license, whose text and copyright notices follow in full, as its authors ship them.',
    '',
    'Web interface (npm packages):',
    list(npm),
    '',
    'Native libraries (Debian packages):',
    list(debian),
    '',
    ...npm.map(section),
    ...debian.map(section),
  ].join('\n');
}

function main(argv) {
  const [out, webuiDir, ...files] = argv;
  if (!out || !webuiDir) {
    console.error('usage: third-party-notices.mjs OUT.txt WEBUI_DIR [FILE...]');
    return 2;
  }
  try {
    const text = renderNotices(npmComponents(webuiDir), debianComponents(files));
    // Rewritten only when changed, so an unchanged text does not rebuild the web UI.
    if (!existsSync(out) || readFileSync(out, 'utf8') !== text) writeFileSync(out, text);
    return 0;
  } catch (e) {
    if (!(e instanceof NoticeError)) throw e;
    console.error(`third-party notices: ${e.message}`);
    return 1;
  }
}

process.exit(main(process.argv.slice(2)));
