// The agreement text, loaded on demand as its own chunk.
import text from './EULA.txt?raw';
export default text;
