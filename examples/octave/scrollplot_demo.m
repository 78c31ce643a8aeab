% A scrolling spectrogram: successive spectra of a chirp drawn by scrollplot as a colour map that
% scrolls upward while the "measurement" runs. Needs build/mex on the path (addpath).
fs = 8192;                   % sample rate, Hz
n = 1024;                    % samples per spectrum
hop = 256;
t = (0:fs * 6 - 1) / fs;     % six seconds
f0 = 100; f1 = 3500;         % the chirp sweeps from f0 to f1
phase = 2 * pi * (f0 * t + (f1 - f0) * t .^ 2 / (2 * t(end)));
signal = sin(phase) + 0.01 * randn(size(t));
window = 0.5 - 0.5 * cos(2 * pi * (0:n - 1)' / n);
freq = (0:n / 2)' * fs / n;

fig = figure('Name', 'scrollplot demo', 'NumberTitle', 'off');
set(fig, 'Colormap', jet(64));
ax = axes('Parent', fig, 'YLim', [0 2]);
xlabel(ax, 'Frequency (Hz)');
ylabel(ax, 'Time (s)');
h = scrollplot('init', 'Parent', ax, 'XVec', freq, 'MinMax', [-80 0], 'Solid', 'on');

count = 0;
for start = 1:hop:numel(signal) - n + 1
  frame = signal(start:start + n - 1)' .* window;
  spectrum = abs(fft(frame)(1:n / 2 + 1)) / (n / 4);
  level = 20 * log10(max(spectrum, 1e-6));  % dB re full scale
  view = scrollplot('add', h, level, (start + n - 1) / fs);
  set(ax, 'YLim', view);                     % the axes follow the scrolled window
  count = count + 1;
end
scrollplot('redraw', h);
[spectrum, y] = scrollplot('getrec', h, count);
[~, peak] = max(spectrum);
printf('scrollplot demo: %d spectra, last at %.3f s, peak at %.0f Hz\n', count, y(1), freq(peak));
