import { mount } from 'svelte';
import './theme/fonts.css';
import './theme/theme.css';
import { watchWindowErrors } from './lib/bridge/bridge';
import AppRoot from './lib/root/AppRoot.svelte';

watchWindowErrors();
mount(AppRoot, { target: document.getElementById('app')! });
