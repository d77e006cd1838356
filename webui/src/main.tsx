import { render } from 'preact';
import './styles.css';
import { AgreementGate, VaultGate } from './gates/Gates';
import { MainWindow } from './main/MainWindow';
import { installErrorLogging } from './state/api';
import { readLocal, THEME_KEY } from './state/storage';
import { applyTheme } from './state/theme';

// The stored theme first, so the very first screen already has its colours.
applyTheme(readLocal(THEME_KEY));
installErrorLogging();

render(
  <AgreementGate>
    <VaultGate>
      <MainWindow />
    </VaultGate>
  </AgreementGate>,
  document.getElementById('root')!,
);
