// The normal map lit in WebGL 2: on the left a plane with the map repeated
// 2 x 2 (seams show where the map does not tile), on the right a sphere.
// The light follows the pointer over the canvas; its height above the
// surface, the sphere's turn and the zoom come from the caller. Drawn only
// when something changes (draw()).

const vertexSource = `#version 300 es
in vec3 position;
in vec3 normal;
in vec3 tangent;
in vec2 uv;
uniform mat4 transform;
uniform mat3 turn;
out vec3 vNormal;
out vec3 vTangent;
out vec2 vUv;
void main() {
  vNormal = turn * normal;
  vTangent = turn * tangent;
  vUv = uv;
  gl_Position = transform * vec4(turn * position, 1.0);
}`;

const fragmentSource = `#version 300 es
precision highp float;
in vec3 vNormal;
in vec3 vTangent;
in vec2 vUv;
uniform sampler2D normalMap;
uniform vec3 light;
uniform float ySign;
out vec4 colour;
void main() {
  vec3 n = normalize(vNormal);
  vec3 t = normalize(vTangent - n * dot(n, vTangent));
  vec3 b = cross(n, t);
  vec3 m = texture(normalMap, vUv).rgb * 2.0 - 1.0;
  m.y *= ySign;
  vec3 surface = normalize(m.x * t + m.y * b + m.z * n);
  float lit = max(dot(surface, normalize(light)), 0.0);
  colour = vec4(vec3(0.08 + 0.92 * lit), 1.0);
}`;

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
  return shader;
}

function plane() {
  // Two triangles facing +z, uv 0..2 (the map twice across and down; v up).
  const p = [-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, -1, 0, 1, 1, 0, -1, 1, 0];
  const uv = [0, 0, 2, 0, 2, 2, 0, 0, 2, 2, 0, 2];
  const n = [];
  const t = [];
  for (let i = 0; i < 6; i++) { n.push(0, 0, 1); t.push(1, 0, 0); }
  return {p, n, t, uv, count: 6};
}

function sphere(rows = 48, columns = 96) {
  const p = [], n = [], t = [], uv = [];
  const vertex = (r, c) => {
    const theta = Math.PI * r / rows;  // from the top
    const phi = 2 * Math.PI * c / columns;
    const x = Math.sin(theta) * Math.sin(phi), y = Math.cos(theta), z = Math.sin(theta) * Math.cos(phi);
    p.push(x, y, z); n.push(x, y, z);
    t.push(Math.cos(phi), 0, -Math.sin(phi));
    uv.push(2 * c / columns, 1 - r / rows);
  };
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < columns; c++) {
      vertex(r, c); vertex(r + 1, c); vertex(r + 1, c + 1);
      vertex(r, c); vertex(r + 1, c + 1); vertex(r, c + 1);
    }
  }
  return {p, n, t, uv, count: rows * columns * 6};
}

export class Preview {
  constructor(canvas) {
    this.canvas = canvas;
    const gl = canvas.getContext('webgl2', {preserveDrawingBuffer: true, antialias: true});
    this.gl = gl;
    this.light = [-0.5, 0.5];
    this.lightHeight = 0.5;
    this.turn = 0;
    this.zoom = 1;
    this.ySign = 1;
    this.hasMap = false;
    if (!gl) return;
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, vertexSource));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, fragmentSource));
    gl.linkProgram(program);
    this.program = program;
    this.meshes = [plane(), sphere()].map((mesh) => this.upload(mesh));
    this.texture = gl.createTexture();
  }

  upload(mesh) {
    const gl = this.gl;
    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    for (const [name, data, size] of [['position', mesh.p, 3], ['normal', mesh.n, 3], ['tangent', mesh.t, 3],
      ['uv', mesh.uv, 2]]) {
      const buffer = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(data), gl.STATIC_DRAW);
      const at = gl.getAttribLocation(this.program, name);
      gl.enableVertexAttribArray(at);
      gl.vertexAttribPointer(at, size, gl.FLOAT, false, 0, 0);
    }
    return {vao, count: mesh.count};
  }

  // rgb: width x height x 3 bytes, top row first, x y z in red green blue.
  setMap(rgb, width, height, yDown) {
    this.ySign = yDown ? -1 : 1;
    const gl = this.gl;
    if (!gl) return;
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    // Rows bottom first, as texture v runs up.
    const flipped = new Uint8Array(rgb.length);
    const row = width * 3;
    for (let y = 0; y < height; y++) flipped.set(rgb.subarray(y * row, y * row + row), (height - 1 - y) * row);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB8, width, height, 0, gl.RGB, gl.UNSIGNED_BYTE, flipped);
    gl.generateMipmap(gl.TEXTURE_2D);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.REPEAT);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.REPEAT);
    this.hasMap = true;
    this.draw();
  }

  draw() {
    const gl = this.gl;
    if (!gl) return;
    const w = this.canvas.width, h = this.canvas.height;
    gl.viewport(0, 0, w, h);
    gl.clearColor(0.16, 0.17, 0.2, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (!this.hasMap) return;
    gl.enable(gl.DEPTH_TEST);
    gl.useProgram(this.program);
    gl.uniform1i(gl.getUniformLocation(this.program, 'normalMap'), 0);
    gl.uniform1f(gl.getUniformLocation(this.program, 'ySign'), this.ySign);
    const [lx, ly] = this.light;
    gl.uniform3f(gl.getUniformLocation(this.program, 'light'), lx, ly, Math.max(0.02, this.lightHeight));
    const half = w / 2;
    const aspect = half / h;
    const s = 0.85 * this.zoom;
    // Orthographic, depth flipped so that +z faces the viewer.
    const transform = new Float32Array([s / aspect, 0, 0, 0, 0, s, 0, 0, 0, 0, -0.5, 0, 0, 0, 0, 1]);
    gl.uniformMatrix4fv(gl.getUniformLocation(this.program, 'transform'), false, transform);
    const identity = new Float32Array([1, 0, 0, 0, 1, 0, 0, 0, 1]);
    const c = Math.cos(this.turn), sn = Math.sin(this.turn);
    const turn = new Float32Array([c, 0, -sn, 0, 1, 0, sn, 0, c]);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    [[this.meshes[0], identity, 0], [this.meshes[1], turn, half]].forEach(([mesh, rotation, x]) => {
      gl.viewport(x, 0, half, h);
      gl.uniformMatrix3fv(gl.getUniformLocation(this.program, 'turn'), false, rotation);
      gl.bindVertexArray(mesh.vao);
      gl.drawArrays(gl.TRIANGLES, 0, mesh.count);
    });
  }
}

// The pixels of an uncompressed 24-bit BMP (as the tool writes them): RGB
// bytes, top row first.
export function bmpPixels(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const offset = view.getUint32(10, true);
  const width = view.getInt32(18, true);
  const rawHeight = view.getInt32(22, true);
  const height = Math.abs(rawHeight);
  const stride = Math.floor((width * 3 + 3) / 4) * 4;
  const rgb = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    const source = offset + (rawHeight > 0 ? height - 1 - y : y) * stride;
    for (let x = 0; x < width; x++) {
      const i = source + x * 3, o = (y * width + x) * 3;
      rgb[o] = bytes[i + 2]; rgb[o + 1] = bytes[i + 1]; rgb[o + 2] = bytes[i];
    }
  }
  return {rgb, width, height};
}
