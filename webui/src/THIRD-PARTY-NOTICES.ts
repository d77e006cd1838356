// The third-party notices as one text, loaded on demand as its own chunk. The program's build
// generates them from the installed packages' license files (see vite.config.ts).
import text from '@third-party-notices?raw';
export default text;
