// Intl formatters are costly to make (a locale's data is looked up and copied for each one) and
// cheap to use, so each kind is made once per locale and option set and then reused.

const dateFormats = new Map<string, Intl.DateTimeFormat>();
const collators = new Map<string, Intl.Collator>();

function keyOf(locale: string | undefined, options: object): string {
  return `${locale ?? ""}\u0000${JSON.stringify(options)}`;
}

function cached<F>(cache: Map<string, F>, locale: string | undefined, options: object, make: () => F): F {
  const key = keyOf(locale, options);
  let format = cache.get(key);
  if (format === undefined) {
    format = make();
    cache.set(key, format);
  }
  return format;
}

export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return cached(dateFormats, locale, options, () => new Intl.DateTimeFormat(locale, options));
}

export function collator(locale: string | undefined, options: Intl.CollatorOptions): Intl.Collator {
  return cached(collators, locale, options, () => new Intl.Collator(locale, options));
}
