import { render } from 'preact';
import './styles.css';
import { useEffect, useState } from 'preact/hooks';
import { invokeNative, errorText } from './bridge';

function App() {
  const [answer, setAnswer] = useState<string>('…');
  useEffect(() => {
    invokeNative('get_settings').then(
      (v) => setAnswer(JSON.stringify(v, null, 2)),
      (e) => setAnswer(errorText(e)),
    );
  }, []);
  return (
    <main>
      <h1>Brindlecrest</h1>
      <pre id="settings">{answer}</pre>
    </main>
  );
}

render(<App />, document.getElementById('root')!);
