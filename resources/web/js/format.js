// Russian units and dates for sizes, speeds, durations and history entries.

const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
const plural = new Intl.PluralRules('ru');
const time = new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit' });
const dayThisYear = new Intl.DateTimeFormat('ru', { day: 'numeric', month: 'long' });
const dayOtherYear = new Intl.DateTimeFormat('ru', { day: 'numeric', month: 'long', year: 'numeric' });

function number(value, digits) {
  return new Intl.NumberFormat('ru', { maximumFractionDigits: digits }).format(value);
}

export function formatSize(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${number(value, digits)}\u00a0${units[unit]}`;
}

export function formatSpeed(bytesPerSecond) {
  return `${formatSize(bytesPerSecond)}/с`;
}

export function formatDuration(seconds) {
  const total = Math.max(1, Math.round(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  if (hours) return `${hours}\u00a0ч ${minutes}\u00a0мин`;
  if (minutes) return rest ? `${minutes}\u00a0мин ${rest}\u00a0с` : `${minutes}\u00a0мин`;
  return `${rest}\u00a0с`;
}

export function pluralWord(count, one, few, many) {
  const form = plural.select(count);
  if (form === 'one') return one;
  if (form === 'few') return few;
  return many;
}

export function formatCount(count) {
  return `${count}\u00a0${pluralWord(count, 'файл', 'файла', 'файлов')}`;
}

function startOfDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

export function formatDate(milliseconds, now = new Date()) {
  const date = new Date(Number(milliseconds) || 0);
  const days = Math.round((startOfDay(now) - startOfDay(date)) / 86400000);
  if (days === 0) return `сегодня, ${time.format(date)}`;
  if (days === 1) return `вчера, ${time.format(date)}`;
  const day = date.getFullYear() === now.getFullYear() ? dayThisYear : dayOtherYear;
  return `${day.format(date)}, ${time.format(date)}`;
}
