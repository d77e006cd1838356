import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './styles.css';
import { createApi } from './api';
import { errorText, nativeTransport } from './bridge';

const api = createApi(nativeTransport());

function App() {
  const [answer, setAnswer] = useState<string>('…');
  useEffect(() => {
    api.getSettings().then(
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
