// SPDX-License-Identifier: BSD-3-Clause
// A FluidSynth of js-synthesizer set as librqv's rendering sets its own:
// the song's bank-select mode, the gain, device id 0x10, one core.
const DEVICE_ID = 0x10;

function setInt(module, settings, name, value) {
  // The names are ASCII; an audio worklet has no TextEncoder.
  const at = module._malloc(name.length + 1);
  for (let i = 0; i < name.length; ++i) module.HEAPU8[at + i] = name.charCodeAt(i);
  module.HEAPU8[at + name.length] = 0;
  module._fluid_settings_setint(settings, at, value);
  module._free(at);
}

// `JSSynth` is js-synthesizer's namespace, `module` the FluidSynth it
// runs on; `font` the sound font's bytes. Answers the synthesizer.
export async function makeSynth(JSSynth, module, rate, gain, bankSelect, font) {
  const synth = new JSSynth.Synthesizer();
  synth.init(rate, { initialGain: gain, midiBankSelect: bankSelect });
  setInt(module, synth._settings, 'synth.device-id', DEVICE_ID);
  await synth.loadSFont(font);
  return synth;
}
