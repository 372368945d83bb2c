// The page: heightmaps opened by dropping, choosing or the sample; the
// controls as the tool's options; the command line they make, which is what
// runs; the lit preview and the check's report; the download.
import {runTool, isThreaded} from './runner.js';
import {storedZip} from './zip.js';
import {Preview, bmpPixels} from './preview.js';

const $ = (id) => document.getElementById(id);
const files = [];  // {name, bytes}
let selected = 0;
const preview = new Preview($('preview'));

// Words as a shell reads them: plain ones as they are, others in single quotes.
function quote(word) {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

function physical() {
  const extent = $('extent').value.trim(), range = $('height-range').value.trim();
  return extent !== '' || range !== '' ? ['--extent', extent || '0', '--height-range', range || '0'] : null;
}

// The options of the slopes, shared by the download and the preview.
function generatorWords() {
  const words = [];
  if ($('kernel').value !== 'central') words.push('--kernel', $('kernel').value);
  if ($('edges').value !== 'wrap') words.push('--edges', $('edges').value);
  if ($('y-down').checked) words.push('--y-down');
  if ($('height').value !== 'red') words.push('--height', $('height').value);
  if ($('invert').checked) words.push('--invert');
  if ($('dequantize').checked) words.push('--dequantize');
  return words;
}

function textureFormat() {
  return $('format').value === 'dds' || $('format').value === 'ktx2';
}

// The download's words: a batch into the folder `normals`, named as the
// batch names its outputs.
function downloadWords(names) {
  const words = ['--output-dir', 'normals', '--format', $('format').value];
  const units = physical();
  if (units) words.push(...units); else words.push('--bumpiness', $('bumpiness').value.trim() || '1');
  words.push(...generatorWords());
  if ($('depth').value !== '8') words.push('--depth', $('depth').value);
  if (textureFormat()) {
    if ($('compression').value !== 'bc5') words.push('--compression', $('compression').value);
    const mips = $('mips').value.trim();
    if (mips !== '' && mips !== 'all') words.push('--mips', mips);
  }
  return [...words, ...names];
}

function updateCommand() {
  const names = files.length ? files.map((f) => f.name) : ['HEIGHTMAP'];
  $('command').value = ['bumpnorm', ...downloadWords(names)].map(quote).join(' ');
  $('compression').disabled = !textureFormat();
  $('mips').disabled = !textureFormat();
  $('download').disabled = files.length === 0;
}

function showMessages(text) {
  $('messages').textContent = text.trim();
}

function listFiles() {
  const list = $('list');
  list.replaceChildren(...files.map((file, i) => {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = `${file.name} (${file.bytes.length} bytes)`;
    button.setAttribute('aria-pressed', String(i === selected));
    button.addEventListener('click', () => { selected = i; listFiles(); schedulePreview(); });
    item.append(button);
    if (i === selected) item.className = 'selected';
    return item;
  }));
}

async function addFiles(list) {
  for (const file of list) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const existing = files.findIndex((f) => f.name === file.name);
    if (existing >= 0) files[existing] = {name: file.name, bytes}; else files.push({name: file.name, bytes});
  }
  selected = Math.max(0, files.length - 1);
  listFiles();
  updateCommand();
  schedulePreview();
}

// The preview: the selected heightmap's 8-bit BMP normal map with the same
// slopes, lit, and the check's report of it.
let previewRun = 0;
let previewTimer = null;
function schedulePreview() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(updatePreview, 60);
}

async function updatePreview() {
  const file = files[selected];
  if (!file) return;
  const run = ++previewRun;
  document.body.dataset.previewing = 'yes';
  const units = physical();
  const words = ['--format', 'bmp', ...generatorWords()];
  if (units) words.push(...units, file.name, 'preview.bmp');
  else words.push(file.name, $('bumpiness').value.trim() || '1', 'preview.bmp');
  try {
    const made = await runTool(words, [[file.name, file.bytes]], {read: ['preview.bmp']});
    if (run !== previewRun) return;
    const bmp = made.files.get('preview.bmp');
    if (made.status !== 0 || !bmp) {
      showMessages(made.stderr);
      $('report').textContent = '';
      return;
    }
    showMessages(made.stderr);
    const {rgb, width, height} = bmpPixels(bmp);
    preview.setMap(rgb, width, height, $('y-down').checked);
    showFlat(rgb, width, height);
    const checked = await runTool(['--check', 'preview.bmp'], [['preview.bmp', bmp]]);
    if (run !== previewRun) return;
    $('report').textContent = (checked.stdout + checked.stderr).replace(/preview\.bmp/g, `the normal map of ${file.name}`);
  } catch (e) {
    showMessages(String(e.message || e));
  } finally {
    if (run === previewRun) document.body.dataset.previewing = 'done';
  }
}

// The normal map itself, as its colours.
function showFlat(rgb, width, height) {
  const flat = $('flat');
  flat.width = width;
  flat.height = height;
  const image = new ImageData(width, height);
  for (let i = 0, o = 0; i < rgb.length; i += 3, o += 4) {
    image.data[o] = rgb[i]; image.data[o + 1] = rgb[i + 1]; image.data[o + 2] = rgb[i + 2]; image.data[o + 3] = 255;
  }
  flat.getContext('2d').putImageData(image, 0, 0);
}

function save(name, bytes, type) {
  const url = URL.createObjectURL(new Blob([bytes], {type}));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

async function download() {
  if (!files.length) return;
  $('download').disabled = true;
  try {
    const words = downloadWords(files.map((f) => f.name));
    const made = await runTool(words, files.map((f) => [f.name, f.bytes]), {outputDir: 'normals'});
    showMessages(made.stderr);
    const outputs = [...made.files.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    if (outputs.length === 1 && files.length === 1) save(outputs[0][0], outputs[0][1], 'application/octet-stream');
    else if (outputs.length > 0) save('normals.zip', storedZip(outputs), 'application/zip');
  } catch (e) {
    showMessages(String(e.message || e));
  } finally {
    $('download').disabled = files.length === 0;
  }
}

// Controls: the bumpiness field and slider follow each other.
$('bumpiness-slider').addEventListener('input', () => { $('bumpiness').value = $('bumpiness-slider').value; });
$('bumpiness').addEventListener('input', () => { $('bumpiness-slider').value = $('bumpiness').value; });
for (const id of ['bumpiness', 'bumpiness-slider', 'extent', 'height-range', 'kernel', 'edges', 'height', 'y-down',
  'invert', 'dequantize']) {
  $(id).addEventListener('input', () => { updateCommand(); schedulePreview(); });
  $(id).addEventListener('change', () => { updateCommand(); schedulePreview(); });
}
for (const id of ['depth', 'format', 'compression', 'mips']) {
  $(id).addEventListener('input', updateCommand);
  $(id).addEventListener('change', updateCommand);
}

// The view: pointer and arrow keys move the light, sliders its height, the
// sphere's turn and the zoom; the wheel zooms too.
const canvas = $('preview');
canvas.addEventListener('pointermove', (event) => {
  const box = canvas.getBoundingClientRect();
  const u = ((event.clientX - box.left) / box.width) * 2 - 1;
  const v = 1 - ((event.clientY - box.top) / box.height) * 2;
  preview.light = [u * 2, v * 2];
  preview.draw();
});
canvas.addEventListener('keydown', (event) => {
  const step = {ArrowLeft: [-0.1, 0], ArrowRight: [0.1, 0], ArrowUp: [0, 0.1], ArrowDown: [0, -0.1]}[event.key];
  if (!step) return;
  event.preventDefault();
  preview.light = [preview.light[0] + step[0], preview.light[1] + step[1]];
  preview.draw();
});
canvas.addEventListener('wheel', (event) => {
  event.preventDefault();
  const zoom = Math.min(3, Math.max(0.5, preview.zoom * (event.deltaY < 0 ? 1.1 : 1 / 1.1)));
  $('zoom').value = zoom;
  preview.zoom = zoom;
  preview.draw();
}, {passive: false});
$('light').addEventListener('input', () => { preview.lightHeight = Number($('light').value); preview.draw(); });
$('turn').addEventListener('input', () => { preview.turn = Number($('turn').value); preview.draw(); });
$('zoom').addEventListener('input', () => { preview.zoom = Number($('zoom').value); preview.draw(); });

// Opening files.
const drop = $('drop');
drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  addFiles(event.dataTransfer.files);
});
drop.addEventListener('keydown', (event) => {
  if (event.target === drop && (event.key === 'Enter' || event.key === ' ')) { event.preventDefault(); $('files').click(); }
});
$('files').addEventListener('change', () => { addFiles([...$('files').files]); $('files').value = ''; });
$('sample').addEventListener('click', async () => {
  const bytes = new Uint8Array(await (await fetch('sample.bmp')).arrayBuffer());
  await addFiles([{name: 'sample.bmp', arrayBuffer: async () => bytes.buffer}]);
});
$('download').addEventListener('click', download);

$('threads').textContent = isThreaded()
  ? `Threads: ${navigator.hardwareConcurrency || 1} (cross-origin isolated).`
  : 'Threads: one (this page is not cross-origin isolated).';
updateCommand();
preview.draw();
document.body.dataset.ready = 'yes';
