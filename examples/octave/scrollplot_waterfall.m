% A waterfall of a chirp's spectra: scrollplot draws successive spectra as curves stacked in
% depth, seen in 3-D, and the picture is written to a PNG file (png_path, or scrollplot_waterfall.png
% in the temporary folder). Needs build/mex on the path (addpath).
if ~exist('png_path', 'var')
  png_path = fullfile(tempdir, 'scrollplot_waterfall.png');
end
fs = 8192;                   % sample rate, Hz
n = 1024;                    % samples per spectrum
hop = 512;
t = (0:fs * 4 - 1) / fs;     % four seconds
f0 = 200; f1 = 3000;         % the chirp sweeps from f0 to f1
phase = 2 * pi * (f0 * t + (f1 - f0) * t .^ 2 / (2 * t(end)));
rand('seed', 1); randn('seed', 1);
signal = sin(phase) + 1e-4 * randn(size(t));
window = 0.5 - 0.5 * cos(2 * pi * (0:n - 1)' / n);
freq = (0:n / 2)' * fs / n;

fig = figure('Name', 'scrollplot waterfall', 'NumberTitle', 'off', 'Position', [100 100 560 420], ...
             'Color', [1 1 1]);
set(fig, 'Colormap', jet(64));
ax = axes('Parent', fig, 'YLim', [0 4], 'XLim', [0 fs / 2], 'Color', [0 0 0.3]);
h = scrollplot('init', 'Parent', ax, 'XVec', freq, 'MinMax', [-70 0], 'Solid', 'off', ...
               'Hidden', 'on', 'View', [30 35]);

count = 0;
for start = 1:hop:numel(signal) - n + 1
  frame = signal(start:start + n - 1)' .* window;
  spectrum = abs(fft(frame)(1:n / 2 + 1)) / (n / 4);
  level = 20 * log10(max(spectrum, 1e-6));  % dB re full scale
  scrollplot('add', h, level, (start + n - 1) / fs);
  count = count + 1;
end
scrollplot('redraw', h);
img = findall(fig, 'Type', 'image', 'Tag', 'scrollplot');
cdata = get(img, 'CData');
imwrite(cdata, png_path);
back = imread(png_path);
v = get(ax, 'View');
bits = scrollplot('bits');
printf('scrollplot waterfall: %d spectra, view [%g %g], %d colour bits, image %s %dx%dx%d\n', ...
       count, v(1), v(2), bits, class(back), size(back, 1), size(back, 2), size(back, 3));
printf('corner in the figure colour: %d, written and read back alike: %d\n', ...
       isequal(squeeze(back(1, 1, :))', [255 255 255]), isequal(back, cdata));
